#pragma once

#include <cstddef>
#include <memory>

namespace keyhaven::posix {

// Bytes that may be secret (a passphrase, a key on its way to the agent): every byte that leaves
// the buffer, and every block it gives up, is overwritten first, so that no copy stays behind in
// memory that is free again. Move only.
class WipedBuffer
{
public:
    WipedBuffer() = default;
    ~WipedBuffer() { reset(); }
    WipedBuffer(WipedBuffer &&other) noexcept;
    WipedBuffer &operator=(WipedBuffer &&other) noexcept;
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;

    const unsigned char *data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }

    void append(const void *bytes, std::size_t count);
    // Room for `count` more bytes after the last one, to be filled (by read(), say) and then
    // taken in with commit(). Only this buffer's block is written: nothing is copied elsewhere.
    unsigned char *reserve(std::size_t count);
    void commit(std::size_t count) { m_size += count; }
    // Drops the first `count` bytes; what follows moves up, and the bytes left behind are wiped.
    void consume(std::size_t count);
    // Wipes and gives up everything.
    void reset();

private:
    std::unique_ptr<unsigned char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace keyhaven::posix
