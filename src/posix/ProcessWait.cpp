/*
 * Bounded waits on a descriptor or on a process that need not be our child. Each loop measures the
 * time left from one fixed deadline, so retrying poll() after EINTR never lengthens the total
 * wait. With a pidfd, the process's end and the termination wake descriptor are polled together;
 * without one, the id is probed with kill(pid, 0) between polls of at most SliceMs.
 */
#include "ProcessWait.h"

#include "ProcessHandle.h"
#include "TerminationPipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>

namespace keyhaven::posix {
namespace {

// Without a pidfd the process id is looked at in slices this long.
constexpr int SliceMs = 20;

} // namespace

int millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline gives 0 rather than a negative value, which poll() would take as waiting
    // forever.
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

bool pollReadable(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (ready > 0)
            return (entry.revents & POLLNVAL) == 0;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

WaitOutcome waitForProcessEnd(const ProcessHandle &process, std::chrono::milliseconds limit,
                              SignalWake wake)
{
    if (process.wasGoneWhenTaken())
        return WaitOutcome::Finished;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // poll() ignores an entry with a negative descriptor, so with Ignore no signal ends the wait.
    const int wakeFd = wake == SignalWake::Wake ? terminationSignalWakeFd() : -1;
    for (;;) {
        // With a pidfd the wait is one poll(); without one, the id is looked at in slices.
        const bool byPidfd = process.pidfd() >= 0;
        // Only ESRCH means gone; EPERM still means the process exists.
        if (!byPidfd && ::kill(process.pid(), 0) != 0 && errno == ESRCH)
            return WaitOutcome::Finished;
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {process.pidfd(), POLLIN, 0}};
        // Without a pidfd only the wake descriptor is polled, so the poll doubles as a sleep of
        // one slice.
        const nfds_t count = byPidfd ? 2 : 1;
        const int timeout =
            byPidfd ? millisecondsUntil(deadline) : std::min(SliceMs, millisecondsUntil(deadline));
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR)
            return WaitOutcome::TimedOut;
        // Checked before the wake, so a process that ended as a signal came still reports
        // Finished.
        if (byPidfd && fds[1].revents != 0)
            return WaitOutcome::Finished;
        if ((fds[0].revents & POLLIN) != 0)
            return WaitOutcome::Interrupted;
        if (std::chrono::steady_clock::now() >= deadline)
            return WaitOutcome::TimedOut;
    }
}

} // namespace keyhaven::posix
