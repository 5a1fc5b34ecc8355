#include "KeySession.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

namespace keyhaven::keys {

KeySession::ActivityScope::ActivityScope(KeySession &session, Activity activity)
    : m_session(session), m_before(session.activity())
{
    m_session.setActivity(activity);
}

KeySession::ActivityScope::~ActivityScope()
{
    m_session.setActivity(m_before);
}

void KeySession::ActivityScope::change(Activity activity)
{
    m_session.setActivity(activity);
}

KeySession &KeySession::shared()
{
    // Created on first use and never released, as the controller that feeds it.
    static auto *session = new KeySession;
    return *session;
}

void KeySession::setAgentSocket(const std::optional<QString> &socket)
{
    {
        const QMutexLocker locked(&m_lock);
        m_agentSocket = socket;
    }
    // Emitted also for the same path: a new agent on it holds other keys.
    Q_EMIT agentChanged();
}

void KeySession::clearLoadErrors()
{
    const QMutexLocker locked(&m_lock);
    m_loadErrors.clear();
}

void KeySession::setLoadError(const QString &path, const std::optional<QString> &message)
{
    const QMutexLocker locked(&m_lock);
    if (message)
        m_loadErrors.insert(path, *message);
    else
        m_loadErrors.remove(path);
}

void KeySession::noteKeysChanged()
{
    Q_EMIT keysChanged();
}

void KeySession::setActivity(Activity activity)
{
    const QMutexLocker locked(&m_lock);
    m_activity = activity;
    if (activity == Activity::Idle)
        m_becameIdle.wakeAll();
}

KeySession::Activity KeySession::activity() const
{
    const QMutexLocker locked(&m_lock);
    return m_activity;
}

KeySession::Snapshot KeySession::snapshot() const
{
    const QMutexLocker locked(&m_lock);
    return {m_agentSocket, m_loadErrors, m_activity};
}

KeySession::Activity KeySession::waitUntilIdle(std::chrono::milliseconds limit) const
{
    const QDeadlineTimer deadline(limit);
    QMutexLocker locked(&m_lock);
    while (m_activity != Activity::Idle) {
        if (!m_becameIdle.wait(&m_lock, deadline))
            break;
    }
    return m_activity;
}

} // namespace keyhaven::keys
