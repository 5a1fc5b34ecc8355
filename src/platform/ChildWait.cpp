#include "ChildWait.h"

#include "posix/TerminationPipe.h"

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
                         std::chrono::milliseconds graceAfterSignal,
                         const std::atomic_bool *interruption)
{
    QDeadlineTimer deadline(limit);
    bool signalled = false;
    while (child.state() != QProcess::NotRunning) {
        if (interruption && interruption->load()) {
            signalled = true;
            break;
        }
        if (!signalled && posix::terminationSignalWaiting()) {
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

} // namespace keyhaven::platform
