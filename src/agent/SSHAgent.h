#pragma once

#include "platform/ErrorDelegate.h"
#include "platform/ProcessHandle.h"

#include <QProcessEnvironment>
#include <QString>

#include <chrono>
#include <optional>

class QProcess;

namespace keyhaven::agent {

// Receives the agent's failure messages, one call per message, on a later pass of the main loop.
class AgentErrorReceiver
{
public:
    virtual ~AgentErrorReceiver() = default;
    virtual void dispatchAgentError(const QString &message) = 0;
};

inline const QString AgentProgram = QStringLiteral("/usr/bin/ssh-agent");
inline const QString AddProgram = QStringLiteral("/usr/bin/ssh-add");

// How long each child may take: the agent program to print its variables and exit, ssh-add to
// add one key (a key file with many KDF rounds takes seconds), and the agent to end once it has
// been signalled. A child over its limit is killed and reported.
inline constexpr std::chrono::milliseconds LaunchTimeLimit{10000};
inline constexpr std::chrono::milliseconds AddTimeLimit{30000};
inline constexpr std::chrono::milliseconds StopTimeLimit{1000};

// One ssh-agent of the login session: launched once, its socket path and process id read from
// its output, keys added with ssh-add, stopped with SIGTERM.
class SSHAgent
{
public:
    explicit SSHAgent(std::optional<QString> socketName = std::nullopt,
                      platform::ErrorDelegate *delegate = nullptr);
    ~SSHAgent();
    SSHAgent(const SSHAgent &) = delete;
    SSHAgent &operator=(const SSHAgent &) = delete;

    // Starts the agent program and reads its output. False after a message has gone to the
    // delegate; the object is then not valid.
    bool launch();
    // Asks the agent to end (SIGTERM). Does not wait; changes no field.
    void shutdown();
    // After shutdown(): waits for at most `limit` for the agent to end, and removes the socket
    // that it served if it ended without removing it (killed before it could). An agent still
    // there after the limit is killed and reported; a termination signal that arrives meanwhile
    // has it killed at once, without a report. True once the agent has ended.
    bool waitUntilEnded(std::chrono::milliseconds limit);

    bool isValid() const;
    std::optional<QString> authSocket() const { return m_authSocket; }
    qint32 agentPID() const { return m_agentPID; }
    // The launched agent, reached through a pidfd taken when its id was read.
    const platform::ProcessHandle &agentProcess() const { return m_agentProcess; }

    // Adds one key with ssh-add, its passphrase written to the program's standard input.
    bool addKey(const QString &keyPath, const QString &password);

    QString description() const;

    // The programs run; tests point these at stand-ins to produce faults on demand.
    void setAgentProgram(const QString &path) { m_agentProgram = path; }
    void setAddProgram(const QString &path) { m_addProgram = path; }
    void setLaunchTimeLimit(std::chrono::milliseconds limit) { m_launchTimeLimit = limit; }
    void setAddTimeLimit(std::chrono::milliseconds limit) { m_addTimeLimit = limit; }

private:
    bool launchAgentTask();
    bool analyzeAgentOutput(const QString &output);
    bool runAddForKey(const QString &keyPath, const QString &password);
    static QString commandLineForTask(const QProcess &task);
    // A program's output as quoted in a message: the first few kilobytes of it, so that a runaway
    // program cannot fill the user's screen with an alert.
    static QString quotedOutput(const QString &output);
    void dispatchError(const QString &message) const;
    void resetAgentState();
    void removeLeftoverSocket() const;
    // "1 second", "10 seconds", "200 milliseconds".
    static QString durationText(std::chrono::milliseconds duration);

    std::optional<QString> m_reqSock;
    std::optional<QString> m_authSocket;
    qint32 m_agentPID = -1;
    std::optional<QProcessEnvironment> m_agentEnv;
    platform::ErrorDelegate *m_delegate = nullptr; // not owned
    platform::ProcessHandle m_agentProcess;
    QString m_agentProgram = AgentProgram;
    QString m_addProgram = AddProgram;
    std::chrono::milliseconds m_launchTimeLimit = LaunchTimeLimit;
    std::chrono::milliseconds m_addTimeLimit = AddTimeLimit;
};

} // namespace keyhaven::agent
