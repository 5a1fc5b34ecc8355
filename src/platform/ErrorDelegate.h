#pragma once

#include "DeferredDelivery.h"

#include <QString>

#include <memory>

namespace keyhaven::platform {

// An object to which failures are reported, one message at a time. What it can receive is told
// by the receiver interfaces it implements (for example AgentErrorReceiver); a sender that finds
// its delegate does not implement the matching one drops the message.
class ErrorDelegate
{
public:
    ErrorDelegate() = default;
    ErrorDelegate(const ErrorDelegate &) {}
    ErrorDelegate &operator=(const ErrorDelegate &) { return *this; }
    virtual ~ErrorDelegate() = default;

    // Expires when the delegate is destroyed, so that a message still queued for it is dropped.
    std::weak_ptr<const void> lifetime() const { return m_lifetime; }

private:
    std::shared_ptr<const int> m_lifetime = std::make_shared<const int>(0);
};

// Queues `message` for `method` of the delegate, on a later pass of the main loop, when the
// delegate implements `Receiver`; drops it otherwise. The queued call needs nothing of the sender.
template <typename Receiver>
void dispatchToDelegate(ErrorDelegate *delegate, void (Receiver::*method)(const QString &),
                        const QString &message)
{
    auto *receiver = dynamic_cast<Receiver *>(delegate);
    if (receiver == nullptr)
        return;
    performDeferred([receiver, method, message, alive = delegate->lifetime()] {
        if (!alive.expired())
            (receiver->*method)(message);
    });
}

} // namespace keyhaven::platform
