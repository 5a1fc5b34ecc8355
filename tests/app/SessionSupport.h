#pragma once

// The session as programs started in it see it, for the tests of the session's agent: the
// environment that the bus gives a program it starts, and the systemd user manager's.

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
    // What `ssh-add -l` listed in the instance started last: one line a key, empty for an agent
    // without keys, "<not reached>" when it found no agent.
    QString listedKeys() const;

private:
    QTemporaryDir m_dir;
    QString m_serviceFile;
};

// The session's systemd user manager, the fixture's real one (tests/fixture/session.sh
// --systemd; support/UserManager.h reads its environment): its environment changed as another
// program of the session changes it, over the bus.
bool setManagerEnvironment(const QStringList &assignments);
// Forgets SSH_AUTH_SOCK and SSH_AGENT_PID there: nothing of an earlier case is left.
bool clearManagerAgent();

// A systemd user manager that hangs: it owns the manager's name and answers no call. The real
// one cannot be made to do that.
class SilentManager
{
public:
    SilentManager() = default;
    ~SilentManager();
    SilentManager(const SilentManager &) = delete;
    SilentManager &operator=(const SilentManager &) = delete;

    // True once it owns the manager's name.
    bool start();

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
