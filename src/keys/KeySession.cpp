#include "KeySession.h"

#include <QDeadlineTimer>
#include <QFile>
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

void KeySession::setAgentSocket(const std::optional<QString> &socket, pid_t pid)
{
    {
        const QMutexLocker locked(&m_lock);
        m_agentSocket = socket;
        m_agentPid = socket ? pid : -1;
    }
    // Emitted also for the same path: a new agent on it holds other keys.
    Q_EMIT agentChanged();
}

KeySession::AgentState KeySession::agentState() const
{
    pid_t agentPid = -1;
    {
        const QMutexLocker locked(&m_lock);
        if (!m_agentSocket)
            return AgentState::None;
        agentPid = m_agentPid;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(agentPid));
    if (agentPid <= 0 || !stat.open(QIODevice::ReadOnly))
        return AgentState::Running;
    // "PID (COMMAND) STATE ...": the command may hold blanks and parentheses.
    const QByteArray line = stat.readLine();
    const qsizetype close = line.lastIndexOf(')');
    const char state = close >= 0 && close + 2 < line.size() ? line.at(close + 2) : '?';
    const bool agent = line.mid(line.indexOf('(') + 1).startsWith("ssh-agent)");
    // Stopped, or stopped by a tracer.
    return agent && (state == 'T' || state == 't') ? AgentState::NotAnswering : AgentState::Running;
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
