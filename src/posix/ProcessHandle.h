#pragma once

#include "UniqueFd.h"

#include <sys/types.h>

namespace keyhaven::posix {

// A handle on one process that is not our child, taken when its id is learnt. Signals go through
// a pidfd, so that a process that has ended and whose id was reused is never signalled. Where
// pidfds are not available, the id itself is used.
class ProcessHandle
{
public:
    ProcessHandle() = default;
    explicit ProcessHandle(pid_t pid);

    pid_t pid() const { return m_pid; }
    // The pidfd, which polls readable once the process has ended; -1 when none could be had.
    int pidfd() const { return m_pidfd.get(); }
    // The process had already ended when the handle was taken.
    bool wasGoneWhenTaken() const;
    // 0 on success, else the system error number (ESRCH when the process has ended).
    int sendSignal(int signal) const;

private:
    pid_t m_pid = -1;
    UniqueFd m_pidfd;
    int m_openError = 0; // why no pidfd could be had
};

} // namespace keyhaven::posix
