#include "KeySession.h"

#include <QFile>

namespace keyhaven::keys {

KeySession &KeySession::shared()
{
    // Created on first use and never released, as the controller that feeds it.
    static auto *session = new KeySession;
    return *session;
}

void KeySession::setAgentSocket(const std::optional<QString> &socket, pid_t pid)
{
    // Emitted also for the same path: a new agent on it holds other keys.
    m_agentSocket = socket;
    m_agentPid = socket ? pid : -1;
    Q_EMIT agentChanged();
}

KeySession::AgentState KeySession::agentState() const
{
    if (!m_agentSocket)
        return AgentState::None;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_agentPid));
    if (m_agentPid <= 0 || !stat.open(QIODevice::ReadOnly))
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
