#pragma once

// The session as programs started in it see it, for the tests of the session's agent: the
// environment that the bus gives a program it starts, and a stand-in systemd user manager.

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

namespace keyhaven::test {

using Environment = QMap<QString, QString>;

inline const QString AuthSock = QStringLiteral("SSH_AUTH_SOCK");
inline const QString AgentPid = QStringLiteral("SSH_AGENT_PID");
// What each case puts into the bus's activation environment first, so that it sees what it
// changed and nothing of an earlier case.
inline const Environment Untouched = {{AuthSock, QStringLiteral("untouched")},
                                      {AgentPid, QStringLiteral("untouched")}};

// Only SSH_AUTH_SOCK and SSH_AGENT_PID, those of them that are set.
Environment agentVariables(const Environment &environment);

// Sets variables in the environment that the bus gives the programs it starts, as another
// program of the session could.
bool updateActivationEnvironment(const Environment &variables);

// A program of the session started through the bus, as the session starts programs. Its service
// file goes into the test bus's service folder for as long as this object lives.
class ActivatedProgram
{
public:
    ActivatedProgram();
    ~ActivatedProgram();
    ActivatedProgram(const ActivatedProgram &) = delete;
    ActivatedProgram &operator=(const ActivatedProgram &) = delete;

    // Has the bus start a new instance, and gives the environment it started with; none when it
    // could not be started.
    std::optional<Environment> start();

private:
    QTemporaryDir m_dir;
    QString m_serviceFile;
};

// The systemd user manager's environment interface, served by a process of its own on the bus.
class ManagerStandIn
{
public:
    ManagerStandIn() = default;
    ~ManagerStandIn();
    ManagerStandIn(const ManagerStandIn &) = delete;
    ManagerStandIn &operator=(const ManagerStandIn &) = delete;

    // True once it owns the manager's name.
    bool start();

    // Each call is a round trip from this process, so it comes after every call that this
    // process has sent it before.
    Environment environment() const;
    // Every call it has got, as "SetEnvironment A=1 B=2" or "UnsetEnvironment A B".
    QStringList calls() const;
    // What another program of the session does.
    bool setEnvironment(const QStringList &assignments) const;

private:
    QProcess m_process;
};

// A real ssh-agent that is not Keyhaven's, listening on a socket in its own folder.
class OtherAgent
{
public:
    OtherAgent() = default;
    ~OtherAgent();
    OtherAgent(const OtherAgent &) = delete;
    OtherAgent &operator=(const OtherAgent &) = delete;

    // True once it accepts connections.
    bool start();
    QString socket() const { return m_dir.filePath(QStringLiteral("other.sock")); }
    QString pid() const { return QString::number(m_process.processId()); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

} // namespace keyhaven::test
