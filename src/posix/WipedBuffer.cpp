/*
 * Keeps secret bytes in one heap block with a size and a capacity. Growing copies into a fresh
 * block and wipes the old one, consuming shifts the rest forward and wipes the freed tail, and
 * reset wipes the whole capacity before freeing it.
 */
#include "WipedBuffer.h"

#include <algorithm>
#include <cstring>
#include <string.h> // explicit_bzero
#include <utility>

namespace keyhaven::posix {

// The source is left with no block and zero sizes, so its destructor has nothing to wipe.
WipedBuffer::WipedBuffer(WipedBuffer &&other) noexcept
    : m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0))
{}

WipedBuffer &WipedBuffer::operator=(WipedBuffer &&other) noexcept
{
    if (this != &other) {
        // The block already held is wiped and freed before the other one's is taken.
        reset();
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void WipedBuffer::append(const void *bytes, std::size_t count)
{
    if (count == 0)
        return;
    std::memcpy(reserve(count), bytes, count);
    commit(count);
}

unsigned char *WipedBuffer::reserve(std::size_t count)
{
    if (m_capacity - m_size < count) {
        // A new block, the old one wiped as it goes: growing never leaves a copy behind.
        const std::size_t capacity = std::max({m_size + count, m_capacity * 2, std::size_t(256)});
        std::unique_ptr<unsigned char[]> grown(new unsigned char[capacity]);
        if (m_size > 0)
            std::memcpy(grown.get(), m_data.get(), m_size);
        if (m_capacity > 0)
            explicit_bzero(m_data.get(), m_capacity);
        m_data = std::move(grown);
        m_capacity = capacity;
    }
    return m_data.get() + m_size;
}

void WipedBuffer::consume(std::size_t count)
{
    count = std::min(count, m_size);
    if (count == 0)
        return;
    const std::size_t left = m_size - count;
    if (left > 0)
        std::memmove(m_data.get(), m_data.get() + count, left);
    // E.g. size 10, count 4: bytes 4 to 9 move to 0 to 5, then bytes 6 to 9 are wiped.
    explicit_bzero(m_data.get() + left, count);
    m_size = left;
}

void WipedBuffer::reset()
{
    if (m_capacity > 0)
        explicit_bzero(m_data.get(), m_capacity);
    m_data.reset();
    m_size = 0;
    m_capacity = 0;
}

} // namespace keyhaven::posix
