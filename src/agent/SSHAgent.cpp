#include "SSHAgent.h"

#include "AgentOutput.h"
#include "platform/ChildWait.h"
#include "platform/Files.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstring>

namespace keyhaven::agent {

namespace {

// SIGKILL cannot be caught: this bounds only the wait for a process that the kernel holds.
constexpr std::chrono::milliseconds KillGrace{500};
// How long a launch under way may still take once a termination signal has come: well within
// the second that a quit may take, and far more than the program needs to print and exit.
constexpr std::chrono::milliseconds LaunchGraceAfterSignal{500};

} // namespace

SSHAgent::SSHAgent(std::optional<QString> socketName, platform::ErrorDelegate *delegate)
    : m_reqSock(std::move(socketName)), m_delegate(delegate)
{}

SSHAgent::~SSHAgent() = default;

bool SSHAgent::launch()
{
    return launchAgentTask();
}

bool SSHAgent::isValid() const
{
    return m_agentPID != -1 && m_authSocket.has_value();
}

void SSHAgent::resetAgentState()
{
    m_agentPID = -1;
    m_authSocket.reset();
    m_agentProcess = posix::ProcessHandle();
}

bool SSHAgent::launchAgentTask()
{
    QProcess task;
    task.setProgram(m_agentProgram);
    QStringList arguments{QStringLiteral("-c")};
    if (m_reqSock)
        arguments << QStringLiteral("-a") << *m_reqSock;
    task.setArguments(arguments);
    task.setStandardInputFile(QProcess::nullDevice());
    if (m_programSetup)
        task.setChildProcessModifier(m_programSetup);
    if (m_askPassProgram) {
        // The agent asks before each use of a key added with a confirmation through this
        // program, also where the session's environment names no display yet: the program
        // looks for one itself and denies when it finds none.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSH_ASKPASS"), *m_askPassProgram);
        environment.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
        task.setProcessEnvironment(environment);
    }
    task.start();
    if (!task.waitForStarted(-1)) {
        dispatchError(QCoreApplication::translate("SSHAgent", "Unable to run \"%1\": %2.")
                          .arg(commandLineForTask(task), task.errorString()));
        resetAgentState();
        return false;
    }
    // The program prints its variables and exits; the agent itself goes on in the background
    // with its own standard streams, so both pipes reach their end once the program has exited.
    // QProcess drains them while it waits, so a large output cannot block the program.
    // A termination signal gives the program a moment more: once it has bound the socket it
    // forks the agent and prints its variables at once, and killing it in between would leave
    // that agent running, unknown to anyone. Known, it is stopped with the rest at the quit.
    switch (platform::waitForChild(task, m_launchTimeLimit, LaunchGraceAfterSignal)) {
    case platform::WaitOutcome::Finished:
        break;
    case platform::WaitOutcome::TimedOut:
        dispatchError(QCoreApplication::translate(
                          "SSHAgent",
                          "Attempt to launch \"%1\" failed: it did not finish within %2 and was "
                          "stopped.")
                          .arg(commandLineForTask(task), durationText(m_launchTimeLimit)));
        resetAgentState();
        return false;
    case platform::WaitOutcome::Interrupted:
        // The application is quitting. A program that finished within the grace is read as
        // usual; one that was stopped leaves nothing to tell anyone.
        if (task.exitStatus() == QProcess::NormalExit)
            break;
        resetAgentState();
        return false;
    }
    const QString output = QString::fromUtf8(task.readAllStandardOutput());
    const int exitCode = task.exitCode();
    if (task.exitStatus() != QProcess::NormalExit || exitCode != 0) {
        const QString errorText = QString::fromUtf8(task.readAllStandardError());
        dispatchError(
            QCoreApplication::translate("SSHAgent",
                                        "Attempt to launch \"%1\" failed with exit code %2:\n%3")
                .arg(commandLineForTask(task), QString::number(exitCode), quotedOutput(errorText)));
        resetAgentState();
        return false;
    }
    if (analyzeAgentOutput(output))
        return true;
    dispatchError(
        QCoreApplication::translate("SSHAgent", "Unexpected output \"%1\" from command \"%2\".")
            .arg(quotedOutput(output), commandLineForTask(task)));
    resetAgentState();
    return false;
}

bool SSHAgent::analyzeAgentOutput(const QString &output)
{
    const AgentOutput parsed = parseAgentOutput(output);
    m_authSocket = parsed.authSocket;
    // The output is read word by word, so a requested path with a blank in it (a home such as
    // "/home/John Doe") comes back cut there. The agent listens on the whole path it was given.
    if (m_authSocket && m_reqSock && isCutFormOf(*m_authSocket, *m_reqSock))
        m_authSocket = m_reqSock;
    if (!parsed.isComplete())
        return false;
    m_agentPID = *parsed.agentPID;
    // Taken now, while the agent is known to be the one just launched.
    m_agentProcess = posix::ProcessHandle(m_agentPID);
    return true;
}

void SSHAgent::shutdown()
{
    if (m_agentPID == -1)
        return;
    const int error = m_agentProcess.sendSignal(SIGTERM);
    if (error != 0) {
        dispatchError(QCoreApplication::translate(
                          "SSHAgent", "Unable to terminate ssh-agent process with ID %1 (%2: %3).")
                          .arg(QString::number(m_agentPID), QString::number(error),
                               QString::fromLocal8Bit(strerror(error))));
    }
}

bool SSHAgent::waitUntilEnded(std::chrono::milliseconds limit)
{
    if (m_agentPID == -1)
        return true;
    using platform::WaitOutcome;
    const WaitOutcome outcome = posix::waitForProcessEnd(m_agentProcess, limit);
    if (outcome != WaitOutcome::Finished) {
        m_agentProcess.sendSignal(SIGKILL);
        const bool ended =
            posix::waitForProcessEnd(m_agentProcess, KillGrace, posix::SignalWake::Ignore) ==
            WaitOutcome::Finished;
        // Cut short by a quit: nothing to report.
        if (outcome == WaitOutcome::TimedOut) {
            dispatchError(
                (ended
                     ? QCoreApplication::translate(
                           "SSHAgent", "ssh-agent process with ID %1 did not end within %2 of the "
                                       "termination signal and was killed.")
                     : QCoreApplication::translate(
                           "SSHAgent", "ssh-agent process with ID %1 did not end within %2 of the "
                                       "termination signal, nor when it was killed."))
                    .arg(QString::number(m_agentPID), durationText(limit)));
        }
        if (!ended)
            return false;
    }
    removeLeftoverSocket();
    return true;
}

void SSHAgent::removeLeftoverSocket() const
{
    // An agent that ends on SIGTERM removes its socket itself. One killed before it could (the
    // agent sets up its handler only some time after it has printed its variables) leaves it,
    // and the next start would find the path taken.
    if (!m_authSocket || !platform::isSocketAtPath(*m_authSocket))
        return;
    if (platform::removeFileAtPath(*m_authSocket) != 0 || m_reqSock)
        return;
    // The agent chose the path: a folder of its own, made for the socket alone.
    platform::removeEmptyDirectoryAtPath(QFileInfo(*m_authSocket).path());
}

QString SSHAgent::durationText(std::chrono::milliseconds duration)
{
    const qint64 milliseconds = duration.count();
    if (milliseconds % 1000 != 0)
        return QCoreApplication::translate("SSHAgent", "%1 milliseconds").arg(milliseconds);
    const qint64 seconds = milliseconds / 1000;
    return seconds == 1 ? QCoreApplication::translate("SSHAgent", "1 second")
                        : QCoreApplication::translate("SSHAgent", "%1 seconds").arg(seconds);
}

QString SSHAgent::quotedOutput(const QString &output)
{
    constexpr qsizetype Shown = 4096;
    if (output.size() <= Shown)
        return output;
    qsizetype cut = Shown;
    if (output.at(cut - 1).isHighSurrogate())
        --cut;
    return output.left(cut) +
           QCoreApplication::translate("SSHAgent", "\n(%1 more characters not shown)")
               .arg(output.size() - cut);
}

QString SSHAgent::commandLineForTask(const QProcess &task)
{
    QString commandLine = task.program();
    for (const QString &argument : task.arguments())
        commandLine += QLatin1Char(' ') + argument;
    return commandLine;
}

void SSHAgent::dispatchError(const QString &message) const
{
    platform::dispatchToDelegate(m_delegate, &AgentErrorReceiver::dispatchAgentError, message);
}

QString SSHAgent::description() const
{
    return QStringLiteral("SSHAgent:\n") + QStringLiteral("   PID %1\n").arg(m_agentPID) +
           QStringLiteral("   auth socket %1\n")
               .arg(m_authSocket.value_or(QStringLiteral("(null)")));
}

} // namespace keyhaven::agent
