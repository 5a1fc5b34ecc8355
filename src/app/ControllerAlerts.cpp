#include "Controller.h"

#include "platform/Log.h"

namespace keyhaven::app {

bool Controller::checkExplicitSocketPath(const std::optional<QString> &)
{
    return true;
}

void Controller::dispatchAgentError(const QString &message)
{
    platform::logLine(message);
}

void Controller::dispatchKeychainError(const QString &message)
{
    platform::logLine(message);
}

} // namespace keyhaven::app
