#include "ChildWait.h"

#include "ProcessHandle.h"
#include "TerminationSignals.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace keyhaven::platform {
namespace {

// QProcess has no way to add a descriptor of ours to its own poll(), so a wait on a QProcess runs
// in slices this long and looks for a termination signal between them.
constexpr int SliceMs = 20;
// A killed child is gone at once; this bounds only the wait for one that the kernel holds (a
// read from a network file system that is not answering).
constexpr int ReapLimitMs = 1000;

int remainingMs(const QDeadlineTimer &deadline)
{
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX));
}

// True while a termination signal waits to be handed on. The application reads the wake
// descriptor when it takes the signal, so a stop that runs because of that signal is not cut
// short by it; only a further one ends its wait.
bool terminationSignalWaiting()
{
    const int fd = terminationSignalWakeFd();
    if (fd < 0)
        return false;
    pollfd wake{fd, POLLIN, 0};
    return ::poll(&wake, 1, 0) > 0 && (wake.revents & POLLIN) != 0;
}

void killAndReap(QProcess &child)
{
    const auto pid = static_cast<pid_t>(child.processId());
    // Not reaped yet, so the id is still the child's. A child that leads its own process group
    // (ssh-add runs in a session of its own) takes whatever it started along with it.
    if (pid > 0 && ::getpgid(pid) == pid)
        ::kill(-pid, SIGKILL);
    child.kill();
    child.waitForFinished(ReapLimitMs);
}

} // namespace

WaitOutcome waitForChild(QProcess &child, std::chrono::milliseconds limit,
                         std::chrono::milliseconds graceAfterSignal)
{
    QDeadlineTimer deadline(limit);
    bool signalled = false;
    while (child.state() != QProcess::NotRunning) {
        if (!signalled && terminationSignalWaiting()) {
            signalled = true;
            if (graceAfterSignal.count() <= 0)
                break;
            // The child may finish on its own within the grace; the wait never outlasts `limit`.
            const QDeadlineTimer grace(graceAfterSignal);
            if (grace.deadline() < deadline.deadline())
                deadline = grace;
        }
        if (deadline.hasExpired())
            break;
        child.waitForFinished(std::min(SliceMs, remainingMs(deadline)));
    }
    const bool stillRunning = child.state() != QProcess::NotRunning;
    if (stillRunning)
        killAndReap(child);
    if (signalled)
        return WaitOutcome::Interrupted;
    return stillRunning ? WaitOutcome::TimedOut : WaitOutcome::Finished;
}

WaitOutcome waitForProcessEnd(const ProcessHandle &process, std::chrono::milliseconds limit,
                              SignalWake wake)
{
    if (process.wasGoneWhenTaken())
        return WaitOutcome::Finished;
    const QDeadlineTimer deadline(limit);
    const int wakeFd = wake == SignalWake::Wake ? terminationSignalWakeFd() : -1;
    for (;;) {
        // With a pidfd the wait is one poll(); without one, the id is looked at in slices.
        const bool byPidfd = process.pidfd() >= 0;
        if (!byPidfd && ::kill(process.pid(), 0) != 0 && errno == ESRCH)
            return WaitOutcome::Finished;
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {process.pidfd(), POLLIN, 0}};
        const nfds_t count = byPidfd ? 2 : 1;
        const int timeout =
            byPidfd ? remainingMs(deadline) : std::min(SliceMs, remainingMs(deadline));
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR)
            return WaitOutcome::TimedOut;
        if (byPidfd && fds[1].revents != 0)
            return WaitOutcome::Finished;
        if ((fds[0].revents & POLLIN) != 0)
            return WaitOutcome::Interrupted;
        if (deadline.hasExpired())
            return WaitOutcome::TimedOut;
    }
}

} // namespace keyhaven::platform
