#pragma once

#include "posix/SessionGiveBack.h"

#include <string>

namespace keyhaven::guard {

// Gives the session back what Keyhaven's quit would have given it, over the session bus with
// GIO: the bus's activation environment and the systemd user manager's, under posix's rules.
// Every call is bounded (a bus or a manager that does not answer holds the guard for about a
// second at most). Says what was done, for the log; empty when there was nothing to do, or no bus.
std::string giveBackSession(const posix::AgentVariables &ours,
                            const posix::AgentVariables &inherited, bool managerTookOurs);

} // namespace keyhaven::guard
