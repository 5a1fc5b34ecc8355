#include "KeyTools.h"

#include "agent/SSHAgent.h"
#include "platform/ChildWait.h"
#include "posix/RegularFile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace keyhaven::keys {

namespace {

// How long a private agent may take to listen, and to end once asked to.
constexpr std::chrono::milliseconds PrivateAgentStartLimit = agent::LaunchTimeLimit;
constexpr int PrivateAgentStopMs = 1000;

} // namespace

QProcessEnvironment agentEnvironment(const QString &socket)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("SSH_AUTH_SOCK"), socket);
    return environment;
}

ToolRun runTool(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment, std::chrono::milliseconds limit, int input)
{
    QProcess tool;
    tool.setProgram(program);
    tool.setArguments(arguments);
    tool.setProcessEnvironment(environment);
    tool.setStandardInputFile(QProcess::nullDevice());
    // No terminal to ask anything at: a question is answered by the end of its input. The input
    // given takes the null device's place once QProcess has set that up.
    tool.setChildProcessModifier([input] {
        ::setsid();
        if (input >= 0 && ::dup2(input, STDIN_FILENO) < 0)
            ::_exit(127);
    });
    tool.start(QIODevice::ReadOnly);
    ToolRun run;
    if (!tool.waitForStarted(-1)) {
        run.failure = QCoreApplication::translate("KeyTools", "Unable to run \"%1\": %2.")
                          .arg(program, tool.errorString());
        return run;
    }
    switch (platform::waitForChild(tool, limit)) {
    case platform::WaitOutcome::Finished:
        break;
    case platform::WaitOutcome::TimedOut:
        run.failure = QCoreApplication::translate("KeyTools",
                                                  "\"%1\" did not finish in time and was stopped.")
                          .arg(program);
        return run;
    case platform::WaitOutcome::Interrupted:
        run.failure = QCoreApplication::translate("KeyTools", "Keyhaven is quitting.");
        return run;
    }
    run.finished = true;
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.output = tool.readAllStandardOutput();
    run.errors = tool.readAllStandardError();
    return run;
}

std::optional<KeyFingerprint> parseFingerprintLine(const QString &line)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d+) (\\S+) (.*) \\(([^()]+)\\)$"));
    const QRegularExpressionMatch match = pattern.match(line.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    return KeyFingerprint{match.captured(1).toInt(), match.captured(2), match.captured(3),
                          match.captured(4)};
}

std::optional<KeyFingerprint> fingerprintOfKey(const QString &path)
{
    // A named pipe or a device would keep ssh-keygen reading: only a regular file is opened.
    bool fromKeyFile = false;
    posix::UniqueFd source =
        posix::openRegularFile(QFile::encodeName(path + QStringLiteral(".pub")).constData());
    if (!source.isValid()) {
        source = posix::openRegularFile(QFile::encodeName(path).constData());
        fromKeyFile = true;
    }
    if (!source.isValid())
        return std::nullopt;
    // The file opened here, as its standard input: ssh-keygen looks for no ".pub" beside
    // "/dev/stdin".
    const ToolRun run = runTool(
        KeygenProgram, {QStringLiteral("-l"), QStringLiteral("-f"), QStringLiteral("/dev/stdin")},
        QProcessEnvironment(), ToolTimeLimit, source.get());
    if (!run.finished || run.exitCode != 0)
        return std::nullopt;
    const QString output = QString::fromUtf8(run.output);
    std::optional<KeyFingerprint> facts = parseFingerprintLine(output.section(u'\n', 0, 0));
    // Read from an encrypted key file: the comment is inside the encrypted part.
    if (facts && fromKeyFile && facts->comment == QLatin1String("no comment"))
        facts->comment.clear();
    return facts;
}

QStringList keyCompanionFiles(const QString &path)
{
    const QString certificate = path + QStringLiteral("-cert.pub");
    return {path + QStringLiteral(".pub"), certificate, certificate + QStringLiteral(".pub")};
}

std::optional<QString> companionProblem(const QString &path)
{
    for (const QString &file : keyCompanionFiles(path)) {
        if (posix::pathKind(QFile::encodeName(file).constData()) == posix::PathKind::Other)
            return QCoreApplication::translate("KeyTools", "\"%1\" is not a regular file.")
                .arg(file);
    }
    return std::nullopt;
}

std::optional<QStringList> agentFingerprints(const QString &socket)
{
    const ToolRun run =
        runTool(agent::AddProgram, {QStringLiteral("-l")}, agentEnvironment(socket));
    // 1: the agent holds no key; 2: it could not be reached.
    if (!run.finished || (run.exitCode != 0 && run.exitCode != 1))
        return std::nullopt;
    QStringList fingerprints;
    if (run.exitCode == 1)
        return fingerprints;
    for (const QString &line : QString::fromUtf8(run.output).split(u'\n', Qt::SkipEmptyParts)) {
        if (const std::optional<KeyFingerprint> key = parseFingerprintLine(line))
            fingerprints << key->fingerprint;
    }
    return fingerprints;
}

PrivateAgent::PrivateAgent() : m_folder(QDir::temp().filePath(QStringLiteral("keyhaven-XXXXXX"))) {}

PrivateAgent::~PrivateAgent()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Our own child, not yet reaped: its id is still its own.
    m_process.terminate();
    if (!m_process.waitForFinished(PrivateAgentStopMs)) {
        m_process.kill();
        m_process.waitForFinished(PrivateAgentStopMs);
    }
}

QString PrivateAgent::socket() const
{
    return m_folder.filePath(QStringLiteral("agent.sock"));
}

std::optional<QString> PrivateAgent::start()
{
    if (!m_folder.isValid())
        return QStringLiteral("Cannot make a folder for a private ssh-agent: %1.")
            .arg(m_folder.errorString());
    m_process.setProgram(agent::AgentProgram);
    // In the foreground: it is our child, stopped by us; it prints its variables once it listens.
    m_process.setArguments({QStringLiteral("-D"), QStringLiteral("-a"), socket()});
    m_process.setProcessEnvironment(QProcessEnvironment());
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    const pid_t starter = ::getpid();
    m_process.setChildProcessModifier([starter] {
        ::setsid();
        // Should the starter end without stopping it (killed, crashed), the agent ends too.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != starter)
            ::_exit(127);
    });
    m_process.start(QIODevice::ReadOnly);
    if (!m_process.waitForStarted(-1))
        return QStringLiteral("Unable to run \"%1\": %2.")
            .arg(agent::AgentProgram, m_process.errorString());

    const QDeadlineTimer deadline(PrivateAgentStartLimit);
    QByteArray said;
    while (!said.contains("SSH_AUTH_SOCK")) {
        if (m_process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            said += m_process.readAll();
            return QStringLiteral("A private ssh-agent to check the passphrase with did not "
                                  "start:\n%1")
                .arg(QString::fromUtf8(said).trimmed());
        }
        m_process.waitForReadyRead(
            static_cast<int>(std::min<qint64>(std::max<qint64>(deadline.remainingTime(), 1), 100)));
        said += m_process.readAll();
    }
    return std::nullopt;
}

} // namespace keyhaven::keys
