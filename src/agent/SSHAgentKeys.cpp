#include "SSHAgent.h"

namespace keyhaven::agent {

bool SSHAgent::addKey(const QString &keyPath, const QString &password)
{
    return runAddForKey(keyPath, password);
}

bool SSHAgent::runAddForKey(const QString & /*keyPath*/, const QString & /*password*/)
{
    return false;
}

} // namespace keyhaven::agent
