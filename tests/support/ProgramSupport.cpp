/*
 * Helpers for tests that drive the Keyhaven program. They write its settings file, read the
 * agent's pid from the environment file, and call its configure method on the session bus. They
 * also stop stray agents and run or end child processes. Waits go through waitUntil, which keeps
 * the event loop running, so services in the test process keep answering meanwhile.
 */
#include "ProgramSupport.h"

#include "TestSupport.h"
#include "session/SessionBus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <csignal>

namespace keyhaven::test {

bool setProgramPreferences(const QVariantMap &values)
{
    // An INI file under the generic config location, which in the tests lies in the test's home.
    QSettings settings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/Keyhaven/Keyhaven.conf"),
                       QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it) {
        // An invalid QVariant removes the key, so a test can undo a preference it set before.
        if (it.value().isValid())
            settings.setValue(it.key(), it.value());
        else
            settings.remove(it.key());
    }
    // sync writes at once and updates status, so the result reports write errors.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool configureAgent(const QString &socket, const QString &envFile)
{
    return setProgramPreferences({{QStringLiteral("SocketPath"), socket},
                                  {QStringLiteral("EnvFile"), envFile},
                                  {QStringLiteral("EnvShell"), QStringLiteral("sh")}});
}

std::optional<pid_t> agentNamedIn(const QString &envFile)
{
    QFile file(envFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Multiline, so it matches a line such as "SSH_AGENT_PID=4242;" anywhere in the file; the
    // first match gives 4242.
    static const QRegularExpression pidLine(QStringLiteral("^SSH_AGENT_PID=(\\d+);"),
                                            QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pidLine.match(QString::fromUtf8(file.readAll()));
    if (!match.hasMatch())
        return std::nullopt;
    return static_cast<pid_t>(match.captured(1).toInt());
}

std::optional<pid_t> waitForAgentNamedIn(const QString &envFile)
{
    std::optional<pid_t> agent;
    // Both the file and the process are read again on each poll: the file may name an agent that
    // is not running yet, or one that has ended.
    const bool running = waitUntil([&] {
        agent = agentNamedIn(envFile);
        const std::optional<ProcessInfo> process = agent ? processInfo(*agent) : std::nullopt;
        return process && process->command == "ssh-agent" && !process->hasEnded();
    });
    return running ? agent : std::nullopt;
}

std::optional<QString> requestConfigure()
{
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(session::bus::ServiceName, session::bus::ObjectPath,
                                       session::bus::InterfaceName, session::bus::ConfigureMethod),
        QDBus::Block, 30000);
    // Success gives no value; an error reply, or no answer within 30 s, gives its message.
    if (reply.type() == QDBusMessage::ReplyMessage)
        return std::nullopt;
    return reply.errorMessage();
}

bool stopAgentsServing(const QString &socket)
{
    // Signals each agent found now, then polls until none is left; an agent that ignores SIGTERM
    // makes this return false after the timeout.
    for (pid_t pid : agentsServing(socket))
        signalProcess(pid, SIGTERM);
    return waitUntil([&] { return agentsServing(socket).isEmpty(); });
}

QString socketAlertMessage(const QString &path)
{
    return QStringLiteral("The specified authorization socket path \"") + path +
           QStringLiteral("\" already exists. Unless you have started ssh-agent from outside of "
                          "Keyhaven, this socket is probably left over from a previous session "
                          "and can be safely overwritten.");
}

void endProgram(QProcess &program)
{
    if (program.state() == QProcess::NotRunning)
        return;
    program.terminate();
    // Allows 20 s for a clean exit, then kills the program and waits again so that it is reaped.
    if (!program.waitForFinished(20000)) {
        program.kill();
        program.waitForFinished();
    }
}

QProcess *OwnedProcesses::make()
{
    // The list owns each process; it is deleted only in clear.
    m_processes << new QProcess;
    return m_processes.last();
}

void OwnedProcesses::clear()
{
    for (QProcess *process : std::as_const(m_processes)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
        delete process;
    }
    m_processes.clear();
}

CommandRun runCommand(const QString &program, const QStringList &arguments, const QByteArray &input,
                      const std::optional<QProcessEnvironment> &environment, int timeoutMs)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (environment)
        process.setProcessEnvironment(*environment);
    QElapsedTimer timer;
    timer.start();
    process.start();
    if (!process.waitForStarted())
        return {};
    process.write(input);
    process.closeWriteChannel();
    // Waits through waitUntil rather than waitForFinished, so events keep being handled while the
    // command runs.
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    // A crash gives -1. The time counts from before start; the early returns above give a default
    // CommandRun with tookMs 0.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError(), timer.elapsed()};
}

} // namespace keyhaven::test
