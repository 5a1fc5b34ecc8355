#pragma once

namespace keyhaven::platform {

// An object to which failures are reported, one message at a time. What it can receive is told
// by the receiver interfaces it implements (for example AgentErrorReceiver); a sender that finds
// its delegate does not implement the matching one drops the message.
class ErrorDelegate
{
public:
    virtual ~ErrorDelegate() = default;
};

} // namespace keyhaven::platform
