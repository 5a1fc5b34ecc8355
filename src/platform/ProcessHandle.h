#pragma once

#include <sys/types.h>

namespace keyhaven::platform {

// A file descriptor, closed when its owner goes.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// A handle on one process that is not our child, taken when its id is learnt. Signals go through
// a pidfd, so that a process that has ended and whose id was reused is never signalled. Where
// pidfds are not available, the id itself is used.
class ProcessHandle
{
public:
    ProcessHandle() = default;
    explicit ProcessHandle(pid_t pid);

    pid_t pid() const { return m_pid; }
    // The pidfd, or -1 when none could be had.
    int pidfd() const { return m_pidfd.get(); }
    // 0 on success, else the system error number (ESRCH when the process has ended).
    int sendSignal(int signal) const;

private:
    pid_t m_pid = -1;
    UniqueFd m_pidfd;
    int m_openError = 0; // why no pidfd could be had
};

} // namespace keyhaven::platform
