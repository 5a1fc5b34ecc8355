#pragma once

#include <QMap>
#include <QObject>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace keyhaven::keys {

// What the running Keyhaven knows of its keys that the keyring and the files do not tell: the
// agent that runs, and how the last loading of each key went. The controller keeps the
// process's own up to date; the Keys pane and the session-bus requests read it. Main thread only.
class KeySession : public QObject
{
    Q_OBJECT

public:
    KeySession() = default;
    // The one of the process.
    static KeySession &shared();

    // The running agent's socket; none while no agent runs.
    const std::optional<QString> &agentSocket() const { return m_agentSocket; }
    // An agent has started (its keys loaded) with its process id, or none runs any more.
    void setAgentSocket(const std::optional<QString> &socket, pid_t pid = -1);

    // How the agent is, as a listing of its keys tells it.
    enum class AgentState {
        None,         // no agent runs
        Running,      // it runs, and answers
        NotAnswering, // its process is there, but stopped (SIGSTOP): it answers nobody
    };
    // Looked up now, from the agent's process.
    AgentState agentState() const;

    // The message of the last failed attempt to load each key, by key path.
    const QMap<QString, QString> &loadErrors() const { return m_loadErrors; }
    // Forgets every message: a new agent is about to get its keys.
    void clearLoadErrors();
    // The message of a failed load of the key, or none when it was loaded.
    void setLoadError(const QString &path, const std::optional<QString> &message);

    // A key was added or forgotten here: what the keyring and the agent hold has changed.
    void noteKeysChanged();

Q_SIGNALS:
    void agentChanged();
    void keysChanged();

private:
    std::optional<QString> m_agentSocket;
    pid_t m_agentPid = -1;
    QMap<QString, QString> m_loadErrors;
};

} // namespace keyhaven::keys
