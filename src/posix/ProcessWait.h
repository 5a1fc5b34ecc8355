#pragma once

#include <chrono>

namespace keyhaven::posix {

class ProcessHandle;

// How a bounded wait for a process ended.
enum class WaitOutcome {
    Finished,    // the process ended
    TimedOut,    // the time limit passed first
    Interrupted, // a termination signal arrived first
};

// Whether a wait also ends at a termination signal (one that waits in the active
// TerminationPipe).
enum class SignalWake { Wake, Ignore };

// Waits for at most `limit` for the process to end. It need not be our child: nothing is reaped,
// and it is never signalled here.
WaitOutcome waitForProcessEnd(const ProcessHandle &process, std::chrono::milliseconds limit,
                              SignalWake wake = SignalWake::Wake);

// Waits at most `limit` (0: only looks) until `fd` polls readable, as a pidfd does once its
// process has ended. False when it has not, or cannot be polled.
bool pollReadable(int fd, std::chrono::milliseconds limit);

// Milliseconds from now until `deadline`, clamped to what poll() takes (0 once it has passed).
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

} // namespace keyhaven::posix
