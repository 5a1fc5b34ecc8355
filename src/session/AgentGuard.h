#pragma once

#include "posix/ProcessHandle.h"

#include <QObject>
#include <QString>

#include <csignal>
#include <optional>

class QSocketNotifier;

namespace keyhaven::session {

// The agent never outlives Keyhaven, whatever ends it. A small separate program, keyhaven-guard,
// holds one end of a private channel and learns from this object what a stop would clean up: the
// agent (a pidfd of it) with its socket, and the environment file. When the channel closes while
// it still holds any of that, because this process was killed or crashed, the guard stops the
// agent and removes the file and the socket. After a normal stop it holds nothing and simply ends.
//
// The guard is a child of this process: it is reaped when it ends, and a guard that is killed
// changes nothing here but one line in the log. Messages to it never block and never raise
// SIGPIPE.
class AgentGuard : public QObject
{
    Q_OBJECT

public:
    explicit AgentGuard(QString program = defaultProgram());
    // Closes the channel: whatever the guard still holds is cleaned up, as at this process's end.
    ~AgentGuard() override;

    // keyhaven-guard beside the running executable, in the application bundle.
    static QString defaultProgram();

    // Starts the guard unless it runs, and tells it the environment file. False, with one line in
    // the log, when it cannot be started; nothing else depends on it.
    bool start();
    bool isRunning() const { return m_channel.isValid(); }
    pid_t pid() const { return m_pid; }

    // The agent to stop should this process end without stopping it. It is signalled only
    // through `agent`'s pidfd, so a process that later gets its id is never touched; its socket
    // is removed only while the entry at `socketPath` is the socket there now.
    void watchAgent(const posix::ProcessHandle &agent, const QString &socketPath);
    // The agent has been stopped here.
    void forgetAgent();
    // The environment file to remove, or none. Kept for a guard started later.
    void setEnvFile(const std::optional<QString> &path);

    // Ends the guard: the channel closes, and a guard told that everything was stopped just
    // exits. Waits a moment for it and reaps it.
    void quit();

private:
    bool send(char tag, const QByteArray &body, int fd = -1);
    void guardEnded();
    // Closes the channel, waits at most `waitMs` for the guard to end, and reaps it. What ended
    // it, or none when it has not ended yet.
    std::optional<siginfo_t> reap(int waitMs);

    QString m_program;
    std::optional<QString> m_envFile;
    posix::UniqueFd m_channel;
    posix::UniqueFd m_pidfd; // the guard's
    pid_t m_pid = -1;
    QSocketNotifier *m_endNotifier = nullptr;
    bool m_reportedMissing = false;
};

} // namespace keyhaven::session
