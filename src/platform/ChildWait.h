#pragma once

#include "posix/ProcessWait.h"

#include <atomic>
#include <chrono>

class QProcess;

namespace keyhaven::platform {

using posix::WaitOutcome;

// Waits for a started child to finish, for at most `limit`, and ends early when a termination
// signal arrives (one that the application has not yet been handed): at once, or once the child
// has had `graceAfterSignal` more to finish (never beyond `limit`). Dispatches no event; the
// child's output is still read while it runs, so that a talkative child cannot block on a full
// pipe. A child that has not finished when the wait ends is killed, with its process group when
// it leads one of its own, and reaped before this returns. After Interrupted the child has either
// finished by itself within the grace (QProcess::NormalExit) or been killed. `interruption`, when
// given, ends the wait as a signal does, without grace, once it turns true (set on another
// thread: a screen lock stops a loading).
WaitOutcome waitForChild(QProcess &child, std::chrono::milliseconds limit,
                         std::chrono::milliseconds graceAfterSignal = {},
                         const std::atomic_bool *interruption = nullptr);

} // namespace keyhaven::platform
