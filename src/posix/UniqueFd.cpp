/*
 * Ownership moves by release and reset: the source is left at -1, and reset closes any held
 * descriptor before it takes the new one.
 */
#include "UniqueFd.h"

#include <unistd.h>

namespace keyhaven::posix {

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace keyhaven::posix
