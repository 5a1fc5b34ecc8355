#pragma once

#include "agent/SSHAgent.h"
#include "support/MessageRecorder.h"

namespace keyhaven::test {

// Keeps every message of the agent, in order.
class MessageRecorder : public RecordingDelegate, public agent::AgentErrorReceiver
{
public:
    void dispatchAgentError(const QString &message) override { messages.append(message); }
};

// What the agent says of a key whose passphrase ssh-add refused.
inline const QString IncorrectPassphrase =
    QStringLiteral("Incorrect passphrase for key. Check password entered in Keychain.");

// What the agent says of a key that ssh-add failed to add, with ssh-add's own words.
inline QString addFailure(const QString &keyPath, int exitCode, const QString &text)
{
    return QStringLiteral("Attempt to add key \"%1\" using ssh-add failed with exit code %2:\n%3")
        .arg(keyPath, QString::number(exitCode), text);
}

} // namespace keyhaven::test
