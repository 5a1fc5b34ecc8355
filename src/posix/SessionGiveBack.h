#pragma once

// The rules by which the session gets back what it had before Keyhaven's agent: the same for a
// quit (Keyhaven's SessionEnvironment) and for an end without one (keyhaven-guard). Only a
// variable that still holds Keyhaven's value is touched, and the agent that Keyhaven replaced
// comes back only while it answers, and only as a whole.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keyhaven::posix {

inline const std::string AuthSocketVariable = "SSH_AUTH_SOCK";
inline const std::string AgentPidVariable = "SSH_AGENT_PID";

// SSH_AUTH_SOCK and SSH_AGENT_PID by name; a variable that is not set is not there.
using AgentVariables = std::map<std::string, std::string>;

// The agent that Keyhaven replaced, as `inherited` (Keyhaven's own environment) names it, when it
// still accepts connections: none when nothing was inherited, when it was Keyhaven's own socket
// (`ours`, left by an earlier run), or when it has gone.
AgentVariables previousAgent(const AgentVariables &inherited, const AgentVariables &ours);

// How the read of the systemd user manager's environment ended.
enum class ManagerRead {
    Read,      // its environment came
    NoManager, // nobody owns its name on the bus
    Failed,    // any other error: the manager is there, but could not be read
};

struct GiveBackFacts
{
    AgentVariables ours;     // what Keyhaven published
    AgentVariables previous; // previousAgent()
    ManagerRead managerRead = ManagerRead::NoManager;
    std::vector<std::string> managerEnvironment; // NAME=VALUE, when read
    bool managerTookOurs = false;                // the manager confirmed our values
};

// What to send: the bus's activation environment first (it cannot unset, so an empty value), then
// the manager's Set and Unset.
struct GiveBack
{
    std::optional<AgentVariables> daemon; // none: leave the bus's environment alone
    std::vector<std::string> managerSet;  // NAME=VALUE
    std::vector<std::string> managerUnset;
};

GiveBack planGiveBack(const GiveBackFacts &facts);

} // namespace keyhaven::posix
