#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace keyhaven::guard {

// A file descriptor, closed when its owner goes.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// What is left to clean up should Keyhaven end without a quit, as Keyhaven last told it.
class Watch
{
public:
    // Applies one message of the channel; `fd` is the descriptor that came with it, if any.
    // A message that makes no sense is dropped (with its descriptor).
    void apply(std::string_view message, Fd fd);

    bool isEmpty() const { return !m_agent && !m_envFile; }

    // Keyhaven is gone: signals the agent (through its pidfd, nothing else), removes the
    // environment file, and once the agent has ended removes its socket if that is still there.
    // Writes one line to standard error when it had anything to do.
    void cleanUp();

private:
    struct Agent
    {
        Fd pidfd;
        pid_t pid = -1;
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed{};
        std::string socketPath;
    };

    std::optional<Agent> m_agent;
    std::optional<std::string> m_envFile;
};

// Reads messages from `channel` into `watch` until Keyhaven's end of it is closed, by a quit or
// by Keyhaven's death.
void serve(int channel, Watch &watch);

} // namespace keyhaven::guard
