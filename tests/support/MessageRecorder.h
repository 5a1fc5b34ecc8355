#pragma once

#include "agent/SSHAgent.h"
#include "keychain/KeychainHandler.h"
#include "platform/ErrorDelegate.h"

#include <QStringList>

namespace keyhaven::test {

// An error delegate that keeps every message it receives, from the agent and from the keychain
// store, in the order in which they arrive.
class MessageRecorder : public platform::ErrorDelegate,
                        public agent::AgentErrorReceiver,
                        public keychain::KeychainErrorReceiver
{
public:
    void dispatchAgentError(const QString &message) override { messages.append(message); }
    void dispatchKeychainError(const QString &message) override { messages.append(message); }

    QStringList messages;
};

// An error delegate that answers no operation.
class DeafDelegate : public platform::ErrorDelegate
{};

} // namespace keyhaven::test
