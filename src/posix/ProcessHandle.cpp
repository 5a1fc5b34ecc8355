#include "ProcessHandle.h"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace keyhaven::posix {

ProcessHandle::ProcessHandle(pid_t pid) : m_pid(pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
        m_pidfd.reset(static_cast<int>(fd));
    else
        m_openError = errno;
#else
    m_openError = ENOSYS;
#endif
}

bool ProcessHandle::wasGoneWhenTaken() const
{
    return m_pid > 0 && m_openError == ESRCH;
}

int ProcessHandle::sendSignal(int signal) const
{
    if (m_pid <= 0)
        return ESRCH;
#ifdef SYS_pidfd_send_signal
    if (m_pidfd.isValid()) {
        if (::syscall(SYS_pidfd_send_signal, m_pidfd.get(), signal, nullptr, 0) == 0)
            return 0;
        return errno;
    }
#endif
    // The process was already gone when its id was learnt: whatever has that id now is not it.
    if (m_openError == ESRCH)
        return ESRCH;
    if (::kill(m_pid, signal) == 0)
        return 0;
    return errno;
}

} // namespace keyhaven::posix
