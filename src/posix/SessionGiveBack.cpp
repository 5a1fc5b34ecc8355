#include "SessionGiveBack.h"

#include "UnixSocket.h"

#include <algorithm>

namespace keyhaven::posix {
namespace {

const std::vector<std::string> &agentVariableNames()
{
    static const std::vector<std::string> names{AuthSocketVariable, AgentPidVariable};
    return names;
}

std::string valueOf(const AgentVariables &variables, const std::string &name)
{
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
}

} // namespace

AgentVariables previousAgent(const AgentVariables &inherited, const AgentVariables &ours)
{
    const std::string socket = valueOf(inherited, AuthSocketVariable);
    if (socket.empty() || socket == valueOf(ours, AuthSocketVariable) ||
        probeSocketListener(socket) != SocketListener::Listening)
        return {};
    AgentVariables previous{{AuthSocketVariable, socket}};
    const std::string pid = valueOf(inherited, AgentPidVariable);
    if (!pid.empty())
        previous.emplace(AgentPidVariable, pid);
    return previous;
}

GiveBack planGiveBack(const GiveBackFacts &facts)
{
    // Which of our variables each place still holds.
    std::vector<std::string> inManager;
    std::vector<std::string> inDaemon = agentVariableNames();
    switch (facts.managerRead) {
    case ManagerRead::Read:
        for (const std::string &name : agentVariableNames()) {
            const std::string assignment = name + '=' + valueOf(facts.ours, name);
            if (std::find(facts.managerEnvironment.begin(), facts.managerEnvironment.end(),
                          assignment) != facts.managerEnvironment.end())
                inManager.push_back(name);
        }
        // Where the manager took our values, it is the session's record (a bus daemon that works
        // with systemd passes its own updates on to it): a variable replaced there was replaced
        // for the whole session, and the daemon's copy is left alone too.
        if (facts.managerTookOurs)
            inDaemon = inManager;
        break;
    case ManagerRead::NoManager:
        break;
    case ManagerRead::Failed:
        inManager = agentVariableNames();
        break;
    }

    // The earlier agent comes back only as a whole: its pid never goes with another socket.
    const auto restored = [&facts](const std::vector<std::string> &names) {
        const bool withSocket =
            std::find(names.begin(), names.end(), AuthSocketVariable) != names.end();
        AgentVariables values;
        for (const std::string &name : names)
            values[name] = withSocket ? valueOf(facts.previous, name) : std::string();
        return values;
    };

    GiveBack plan;
    if (!inDaemon.empty())
        plan.daemon = restored(inDaemon);
    for (const auto &[name, value] : restored(inManager)) {
        if (value.empty())
            plan.managerUnset.push_back(name);
        else
            plan.managerSet.push_back(name + '=' + value);
    }
    return plan;
}

} // namespace keyhaven::posix
