#pragma once

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <chrono>
#include <optional>
#include <sys/types.h>

namespace keyhaven::keys {

// What the running Keyhaven knows of its keys that the keyring and the files do not tell: the
// agent that runs, how the last loading of each key went, and what holds the main thread now.
// The controller keeps the process's own up to date, on the main thread (the session's own
// thread); the Keys pane reads it there, and the session-bus requests from any thread, through a
// snapshot.
class KeySession : public QObject
{
    Q_OBJECT

public:
    // What the controller's work holds the main thread for.
    enum class Activity {
        Idle,
        StartingAgent,  // the start of the agent, from the socket-path check on
        ReadingKeyring, // the keyring's search, which may wait for the user's unlock
        LoadingKeys,    // ssh-add, key after key
        ShowingAlert,   // an alert waits for the user's answer
    };

    // Sets the activity while it lives; the one before comes back when it goes. Main thread.
    class ActivityScope
    {
    public:
        ActivityScope(KeySession &session, Activity activity);
        ~ActivityScope();
        ActivityScope(const ActivityScope &) = delete;
        ActivityScope &operator=(const ActivityScope &) = delete;
        // The work moves on to another step.
        void change(Activity activity);

    private:
        KeySession &m_session;
        Activity m_before;
    };

    KeySession() = default;
    // The one of the process.
    static KeySession &shared();

    // The running agent's socket; none while no agent runs. The session's own thread only.
    const std::optional<QString> &agentSocket() const { return m_agentSocket; }
    // An agent has started (its keys loaded) with its process id, or none runs any more.
    void setAgentSocket(const std::optional<QString> &socket, pid_t pid = -1);

    // How the agent is, as a listing of its keys tells it.
    enum class AgentState {
        None,         // no agent runs
        Running,      // it runs, and answers
        NotAnswering, // its process is there, but stopped (SIGSTOP): it answers nobody
    };
    // Looked up now, from the agent's process. Any thread.
    AgentState agentState() const;

    // The message of the last failed attempt to load each key, by key path. The session's own
    // thread only.
    const QMap<QString, QString> &loadErrors() const { return m_loadErrors; }
    // Forgets every message: a new agent is about to get its keys.
    void clearLoadErrors();
    // The message of a failed load of the key, or none when it was loaded.
    void setLoadError(const QString &path, const std::optional<QString> &message);

    // A key was added or forgotten here: what the keyring and the agent hold has changed.
    void noteKeysChanged();

    // What holds the main thread now. Any thread.
    Activity activity() const;
    // What another thread may read at any time.
    struct Snapshot
    {
        std::optional<QString> agentSocket;
        QMap<QString, QString> loadErrors;
        Activity activity = Activity::Idle;
    };
    Snapshot snapshot() const;
    // Waits, for at most `limit`, until nothing holds the main thread; the activity then. Not on
    // the session's own thread (nothing would end the activity meanwhile).
    Activity waitUntilIdle(std::chrono::milliseconds limit) const;

Q_SIGNALS:
    void agentChanged();
    void keysChanged();

private:
    void setActivity(Activity activity);

    // Written on the session's own thread, under the lock; read there without it, and elsewhere
    // under it.
    mutable QMutex m_lock;
    mutable QWaitCondition m_becameIdle;
    std::optional<QString> m_agentSocket;
    pid_t m_agentPid = -1;
    QMap<QString, QString> m_loadErrors;
    Activity m_activity = Activity::Idle;
};

} // namespace keyhaven::keys
