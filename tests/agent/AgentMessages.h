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

} // namespace keyhaven::test
