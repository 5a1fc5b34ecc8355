#include "KeySession.h"

namespace keyhaven::keys {

KeySession &KeySession::shared()
{
    // Created on first use and never released, as the controller that feeds it.
    static auto *session = new KeySession;
    return *session;
}

void KeySession::setAgentSocket(const std::optional<QString> &socket)
{
    // Emitted also for the same path: a new agent on it holds other keys.
    m_agentSocket = socket;
    Q_EMIT agentChanged();
}

void KeySession::clearLoadErrors()
{
    m_loadErrors.clear();
}

void KeySession::setLoadError(const QString &path, const std::optional<QString> &message)
{
    if (message)
        m_loadErrors.insert(path, *message);
    else
        m_loadErrors.remove(path);
}

void KeySession::noteKeysChanged()
{
    Q_EMIT keysChanged();
}

} // namespace keyhaven::keys
