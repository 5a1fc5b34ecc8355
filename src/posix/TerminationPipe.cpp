/*
 * Routes SIGTERM, SIGINT and SIGHUP into a non-blocking socket pair. The constructor makes the
 * pair, publishes its ends in file-scope globals and installs the handler, which sets a pending
 * flag and writes one byte per signal. The owner drains the read end, and the free functions let
 * other waits poll it. Only one pipe can be active, since the globals hold a single pair.
 */
#include "TerminationPipe.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keyhaven::posix {
namespace {

// The active pipe's ends, for the handler and for waits: signal handlers cannot carry state.
// The pipe object owns them.
int s_signalWriteFd = -1;
int s_signalReadFd = -1;
// Set by the handler before its write, and zeroed by the constructor, clearPending and the
// destructor; so it reads true even when the byte could not be written.
volatile sig_atomic_t s_signalPending = 0;
constexpr std::array WatchedSignals{SIGTERM, SIGINT, SIGHUP};

void onTerminationSignal(int signal)
{
    s_signalPending = 1;
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    // The write end is non-blocking, so a full pair makes this write fail instead of stalling the
    // interrupted thread; errno is put back for the code the signal cut into.
    [[maybe_unused]] ssize_t written = ::write(s_signalWriteFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationPipe::TerminationPipe()
{
    if (s_signalWriteFd >= 0) {
        m_error = EBUSY;
        return;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        m_error = errno;
        return;
    }
    m_writeEnd.reset(fds[0]);
    m_readEnd.reset(fds[1]);
    s_signalPending = 0;
    s_signalWriteFd = m_writeEnd.get();
    s_signalReadFd = m_readEnd.get();

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // A system call cut short by one of these signals is restarted rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : WatchedSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationPipe::~TerminationPipe()
{
    if (!isActive())
        return;
    // The default handlers go back before the globals are cleared, so no handler of ours runs once
    // they read -1.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : WatchedSignals)
        ::sigaction(signal, &action, nullptr);
    s_signalReadFd = s_signalWriteFd = -1;
    s_signalPending = 0;
    // The ends close with their members.
}

int TerminationPipe::readSome(unsigned char *buffer, int size)
{
    return static_cast<int>(::read(m_readEnd.get(), buffer, static_cast<size_t>(size)));
}

void TerminationPipe::clearPending()
{
    s_signalPending = 0;
}

bool terminationSignalPending()
{
    return s_signalPending != 0;
}

int terminationSignalWakeFd()
{
    return s_signalReadFd;
}

bool terminationSignalWaiting()
{
    const int fd = s_signalReadFd;
    if (fd < 0)
        return false;
    pollfd wake{fd, POLLIN, 0};
    // A zero timeout: the poll returns at once and leaves the byte in place.
    return ::poll(&wake, 1, 0) > 0 && (wake.revents & POLLIN) != 0;
}

} // namespace keyhaven::posix
