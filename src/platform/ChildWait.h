#pragma once

#include <chrono>

class QProcess;

namespace keyhaven::platform {

class ProcessHandle;

// How a bounded wait for a process ended.
enum class WaitOutcome {
    Finished,    // the process ended
    TimedOut,    // the time limit passed first
    Interrupted, // a termination signal arrived first
};

// Waits for a started child to finish, for at most `limit`, and ends early when a termination
// signal arrives (one that the application has not yet been handed): at once, or once the child
// has had `graceAfterSignal` more to finish (never beyond `limit`). Dispatches no event; the
// child's output is still read while it runs, so that a talkative child cannot block on a full
// pipe. A child that has not finished when the wait ends is killed, with its process group when
// it leads one of its own, and reaped before this returns. After Interrupted the child has either
// finished by itself within the grace (QProcess::NormalExit) or been killed.
WaitOutcome waitForChild(QProcess &child, std::chrono::milliseconds limit,
                         std::chrono::milliseconds graceAfterSignal = {});

// Whether a wait on a process that is not our child also ends at a termination signal.
enum class SignalWake { Wake, Ignore };

// Waits for at most `limit` for the process to end. It is not our child: nothing is reaped, and
// it is never signalled here.
WaitOutcome waitForProcessEnd(const ProcessHandle &process, std::chrono::milliseconds limit,
                              SignalWake wake = SignalWake::Wake);

} // namespace keyhaven::platform
