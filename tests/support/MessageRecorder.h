#pragma once

#include "platform/ErrorDelegate.h"

#include <QStringList>

namespace keyhaven::test {

// An error delegate that keeps every message it receives, in the order in which they arrive. The
// receiver interfaces that it answers are added where they are known (see the agent's and the
// keychain's tests): each override appends to `messages`.
class RecordingDelegate : public platform::ErrorDelegate
{
public:
    QStringList messages;
};

// An error delegate that answers no operation.
class DeafDelegate : public platform::ErrorDelegate
{};

} // namespace keyhaven::test
