#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace keyhaven::agent {

// Requests put straight to a running agent over its socket, in the agent protocol: no child
// process, so that a screen lock empties the agent at once. Each waits at most `limit` for the
// agent's answer; an agent that is busy for longer (one asking the user to confirm a key's use
// answers nobody until that question has been answered) counts as a failure.

// The number of identities the agent holds; none when it could not be asked.
std::optional<int> agentIdentityCount(const QString &socket, std::chrono::milliseconds limit);

// Removes every identity the agent holds, also those added by hand. True when it said so.
bool removeAllAgentIdentities(const QString &socket, std::chrono::milliseconds limit);

} // namespace keyhaven::agent
