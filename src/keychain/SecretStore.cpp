/*
 * Copies a secret into heap memory of its own and wipes it with explicit_bzero when the object is
 * destroyed or move-assigned over; moving hands over the memory and leaves the source empty.
 */
#include "SecretStore.h"

#include <cstring>
#include <string.h> // explicit_bzero

namespace keyhaven::keychain {

SecretBytes::SecretBytes(const char *data, qsizetype size)
{
    // Null data or a size of zero or less leaves the object empty.
    if (data == nullptr || size <= 0)
        return;
    m_data = std::make_unique<char[]>(static_cast<size_t>(size));
    std::memcpy(m_data.get(), data, static_cast<size_t>(size));
    m_size = size;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : m_data(std::move(other.m_data)), m_size(other.m_size)
{
    other.m_size = 0;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    if (this != &other) {
        wipe();
        m_data = std::move(other.m_data);
        m_size = other.m_size;
        other.m_size = 0;
    }
    return *this;
}

void SecretBytes::wipe()
{
    // explicit_bzero is used because a plain memset before release may be optimised away.
    if (m_data)
        explicit_bzero(m_data.get(), static_cast<size_t>(m_size));
    m_data.reset();
    m_size = 0;
}

} // namespace keyhaven::keychain
