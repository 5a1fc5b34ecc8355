#pragma once

#include <QString>

#include <optional>

namespace keyhaven::agent {

// What the agent program's output gave: the socket path is kept as soon as it was read, even
// when the process id that should follow is missing.
struct AgentOutput
{
    std::optional<QString> authSocket;
    std::optional<qint32> agentPID; // present only when the whole output was understood
    bool isComplete() const { return authSocket.has_value() && agentPID.has_value(); }
};

// Reads "SSH_AUTH_SOCK <path>" and then "SSH_AGENT_PID <number>" from the agent's C-shell
// output. Space, tab, carriage return, line feed and semicolon separate words; the names match
// without regard to letter case; each name must be preceded by something other than separators
// (so the Bourne-shell form, which begins with the name, is refused). A process id that is not
// a positive signed 32-bit number names no agent and is refused.
AgentOutput parseAgentOutput(const QString &output);

// Whether `read` is what parseAgentOutput keeps of a socket path `requested` that holds a
// separator: the path cut at its first separator, leading separators passed over.
bool isCutFormOf(const QString &read, const QString &requested);

} // namespace keyhaven::agent
