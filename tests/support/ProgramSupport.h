#pragma once

// For the tests that run the Keyhaven program itself: its preferences, what it writes, what it
// says, and the processes a test starts around it.

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <sys/types.h>

class QProcess;

namespace keyhaven::test {

// Sets the preferences that the Keyhaven started next reads (the user's own file, in the test's
// home); an invalid value removes its key. True once they are written.
bool setProgramPreferences(const QVariantMap &values);
// The agent's socket and an environment file in sh syntax.
bool configureAgent(const QString &socket, const QString &envFile);

// The agent's process id as the sh-syntax environment file gives it; nothing while there is no
// such file. Keyhaven writes the file whole (atomically) once the agent runs.
std::optional<pid_t> agentNamedIn(const QString &envFile);

// Waits until the environment file names an ssh-agent that runs: its process id, or none when
// none came.
std::optional<pid_t> waitForAgentNamedIn(const QString &envFile);

// Asks the running Keyhaven over the session bus to show its preferences, and waits for its
// answer: it answers from its event loop, so whatever it was doing when the request came has
// ended by then. None once it has answered, else what went wrong.
std::optional<QString> requestConfigure();

// Stops the ssh-agent daemons that serve `socket` (SIGTERM). True once none is left.
bool stopAgentsServing(const QString &socket);

// The socket alert for a left-over entry at `path`, as Keyhaven words it.
inline const QString SocketAlertTitle = QStringLiteral("Problem Initializing ssh-agent");
QString socketAlertMessage(const QString &path);

// How a command ended: its exit code (-1 when it did not start, crashed or overran its time),
// what it wrote, and how long it took.
struct CommandRun
{
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
    qint64 tookMs = 0;
};

// Runs `program` with `input` on its standard input, which is then closed, and waits for its end
// while this process goes on handling events (a service of the test's own may be what it talks
// to). One that has not ended within `timeoutMs` is killed and reaped.
CommandRun runCommand(const QString &program, const QStringList &arguments,
                      const QByteArray &input = {},
                      const std::optional<QProcessEnvironment> &environment = std::nullopt,
                      int timeoutMs = 60000);

// Asks a program that still runs to quit with SIGTERM (so that Keyhaven stops its agent on its
// way out), and kills it when it has not ended within 20 seconds; it is reaped either way.
void endProgram(QProcess &program);

// Processes that a test starts: whatever of them still runs is killed, and each is reaped, when
// the list is cleared or goes.
class OwnedProcesses
{
public:
    OwnedProcesses() = default;
    ~OwnedProcesses() { clear(); }
    OwnedProcesses(const OwnedProcesses &) = delete;
    OwnedProcesses &operator=(const OwnedProcesses &) = delete;

    // A new process, not started yet.
    QProcess *make();
    void clear();

private:
    QList<QProcess *> m_processes;
};

} // namespace keyhaven::test
