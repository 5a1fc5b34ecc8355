#pragma once

#include "posix/ProcessHandle.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QString>

#include <array>
#include <csignal>
#include <functional>
#include <map>
#include <optional>

class QSocketNotifier;

namespace keyhaven::session {

// The agent never outlives Keyhaven, whatever ends it. Two small separate programs,
// keyhaven-guard, each hold one end of a private channel and learn from this object what a stop
// would clean up: a launch under way, the agent (a pidfd of it) with its socket, the environment
// file, and what the session's environment was given. When the channels close while they still
// hold any of that, because this process was killed, crashed or lost its display, one of them
// stops the agent, removes the file and the socket, and gives the session's environment back.
// After a normal stop they hold nothing and simply end.
//
// The guards are children of this process: each is reaped when it ends, and one that ends is
// replaced at once, told everything again; so killing this process together with one guard still
// leaves the other. Messages to them never block and never raise SIGPIPE.
class AgentGuard : public QObject
{
    Q_OBJECT

public:
    explicit AgentGuard(QString program = defaultProgram());
    // Closes the channels: whatever the guards still hold is cleaned up, as at this process's end.
    ~AgentGuard() override;

    // keyhaven-guard beside the running executable, in the application bundle.
    static QString defaultProgram();

    // Starts the guards that do not run, and tells each what is to be cleaned up. False, with
    // one line in the log, when none runs; nothing else depends on them.
    bool start();
    bool isRunning() const;
    // The running guards' process ids.
    QList<pid_t> pids() const;

    // An agent is about to be launched, asked for `requestedSocket` (none: it chooses its own).
    void announceLaunch(const std::optional<QString> &requestedSocket);
    // To run in the agent program's process after it is created and before it starts: the guards
    // get a pidfd of it. Does only what is safe there (no allocation, no lock).
    std::function<void()> launchReporter() const;
    // The launch announced last has ended without an agent.
    void launchFailed();

    // The agent to stop should this process end without stopping it. It is signalled only
    // through `agent`'s pidfd, so a process that later gets its id is never touched; its socket
    // is removed only while the entry at `socketPath` is the socket there now, and with it the
    // folder the agent made for it when `choseItsPath`.
    void watchAgent(const posix::ProcessHandle &agent, const QString &socketPath,
                    bool choseItsPath = false);
    // The agent has been stopped here.
    void forgetAgent();
    // The environment file to remove, or none.
    void setEnvFile(const std::optional<QString> &path);

    // The session's environment names our agent (`ours`); `inherited` is what this process was
    // started with (SSH_AUTH_SOCK and SSH_AGENT_PID, each where set).
    void sessionPublished(const QMap<QString, QString> &ours,
                          const QMap<QString, QString> &inherited);
    // The systemd user manager has taken the values published last.
    void sessionManagerTook();
    // Nothing is left to give back to the session.
    void sessionWithdrawn();

    // Ends the guards: the channels close, and guards told that everything was stopped just
    // exit. Waits a moment for them and reaps them. None is started or replaced afterwards.
    void quit();

private:
    struct Guard
    {
        pid_t pid = -1;
        posix::UniqueFd pidfd;
        posix::UniqueFd channel;
        QSocketNotifier *endNotifier = nullptr;
        QElapsedTimer started;
    };
    // One piece of what a new guard is told, by what it is about.
    enum class Topic { EnvFile, Launch, Agent, Session, SessionManagerTook };
    struct Message
    {
        QByteArray packet;
        posix::UniqueFd fd; // a descriptor of ours that goes with it; -1: none
    };

    bool startGuard(Guard &guard);
    // Tells every running guard, and keeps it (none: forgets the topic) for guards started later.
    void tell(Topic topic, char tag, const QByteArray &body, int fd = -1, bool keep = true);
    void forget(Topic topic, char tag);
    bool send(Guard &guard, const QByteArray &packet, int fd);
    void guardEnded(Guard &guard);
    // Closes the channel and reaps the guard once it has ended (waiting at most until
    // `deadlineMs` of `clock`); what ended it, or none when it has not ended yet.
    std::optional<siginfo_t> reap(Guard &guard, const QElapsedTimer &clock, int deadlineMs);
    int ledgerForNewGuard();

    QString m_program;
    std::array<Guard, 2> m_guards;
    std::map<Topic, Message> m_told;
    posix::UniqueFd m_ledger;
    bool m_quit = false;
    bool m_reportedMissing = false;
    int m_quickEnds = 0; // guards in a row that ended soon after their start
};

} // namespace keyhaven::session
