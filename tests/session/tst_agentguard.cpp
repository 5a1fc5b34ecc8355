// The agent guards with the real keyhaven-guard program and real agents: what they clean up when
// their owner ends without a quit (also in the middle of a launch, and with one guard killed with
// it), what they leave alone, and a guard that ends while its owner runs.
#include "posix/ProcessHandle.h"
#include "session/AgentGuard.h"
#include "support/FileSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace keyhaven;
using posix::ProcessHandle;
using posix::UniqueFd;
using session::AgentGuard;
using test::LogCapture;
using test::openPidfd;
using test::waitForEnd;
using namespace Qt::StringLiterals;

namespace {

const QString GuardProgram = QStringLiteral(KEYHAVEN_GUARD_PROGRAM);
// Longer than the guard's own grace for an agent that ignores SIGTERM.
constexpr int CleanupTimeoutMs = 10000;

// A listening Unix socket at `path`, as another program would leave one.
UniqueFd bindSocketAt(const QString &path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    if (!fd.isValid() || encoded.size() >= qsizetype(sizeof address.sun_path))
        return {};
    std::memcpy(address.sun_path, encoded.constData(), encoded.size());
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return {};
    return fd;
}

// Pidfds of the guards that run now.
std::vector<UniqueFd> pidfdsOf(const AgentGuard &guard)
{
    std::vector<UniqueFd> pidfds;
    for (pid_t pid : guard.pids())
        pidfds.push_back(openPidfd(pid));
    return pidfds;
}

bool allEnded(const std::vector<UniqueFd> &pidfds, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (const UniqueFd &pidfd : pidfds) {
        if (!waitForEnd(pidfd.get(),
                        static_cast<int>(std::max<qint64>(timeoutMs - clock.elapsed(), 0))))
            return false;
    }
    return true;
}

// The agent's pid from its C-shell output.
pid_t agentPidIn(const QByteArray &output)
{
    const qsizetype at = output.indexOf("SSH_AGENT_PID ");
    return at < 0 ? -1 : output.mid(at + 14).split(';').first().toInt();
}

QByteArray socketIn(const QByteArray &output)
{
    const qsizetype at = output.indexOf("SSH_AUTH_SOCK ");
    return at < 0 ? QByteArray() : output.mid(at + 14).split(';').first();
}

} // namespace

class TestAgentGuard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void ownerEndCleansUp_data();
    void ownerEndCleansUp();
    void stoppedAgentAndClearedFileAreLeftAlone_data();
    void stoppedAgentAndClearedFileAreLeftAlone();
    void endedGuardIsReplacedAtOnce_data();
    void endedGuardIsReplacedAtOnce();
    void ownerAndOneGuardKilledTogether();
    void oneGuardDoesTheWork();
    void launchLeftBehindIsStopped_data();
    void launchLeftBehindIsStopped();
    void launchLeavesAnotherProgramsAgentAlone();
    void missingProgramIsLoggedOnce();

private:
    // An ssh-agent in the foreground, serving m_socket; its handle.
    std::unique_ptr<ProcessHandle> startAgent();
    // What the guards wrote since init().
    QByteArray guardLog() const { return test::readFile(m_logPath); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_socket;
    QString m_envFile;
    QProcess *m_agent = nullptr;
    QList<pid_t> m_strays; // agents started outside m_agent, stopped at the end
    // The guards inherit standard error when they start: it goes to a file while a case runs.
    QString m_logPath;
    UniqueFd m_savedStderr;
};

void TestAgentGuard::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_socket = m_dir->filePath(u"agent.sock"_s);
    m_envFile = m_dir->filePath(u"agent.env"_s);
    m_logPath = m_dir->filePath(u"guards.log"_s);
    const UniqueFd log(::open(QFile::encodeName(m_logPath).constData(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    QVERIFY(log.isValid());
    m_savedStderr.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    QVERIFY(::dup2(log.get(), STDERR_FILENO) == STDERR_FILENO);
}

void TestAgentGuard::cleanup()
{
    if (m_agent != nullptr) {
        test::signalProcess(m_agent->processId(), SIGCONT);
        m_agent->kill();
        m_agent->waitForFinished();
        delete m_agent;
        m_agent = nullptr;
    }
    for (pid_t pid : std::exchange(m_strays, {})) {
        const std::optional<test::ProcessInfo> stray = test::processInfo(pid);
        if (stray && stray->command == "ssh-agent")
            test::signalProcess(pid, SIGKILL);
    }
    // A guard still finishing its work when its owner went is this process's child: reap it.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::dup2(m_savedStderr.get(), STDERR_FILENO);
    m_savedStderr.reset();
    if (QTest::currentTestFailed())
        qInfo("The guards wrote:\n%s", guardLog().constData());
    m_dir.reset();
}

std::unique_ptr<ProcessHandle> TestAgentGuard::startAgent()
{
    m_agent = new QProcess;
    m_agent->setStandardOutputFile(QProcess::nullDevice());
    m_agent->start(u"/usr/bin/ssh-agent"_s, {u"-D"_s, u"-a"_s, m_socket});
    if (!m_agent->waitForStarted() ||
        !test::waitUntil([this] { return QFileInfo::exists(m_socket); }))
        return nullptr;
    return std::make_unique<ProcessHandle>(static_cast<pid_t>(m_agent->processId()));
}

void TestAgentGuard::ownerEndCleansUp_data()
{
    QTest::addColumn<QString>("agent");           // "running", "stopped", "dead" or "none"
    QTest::addColumn<bool>("socketReplaced");     // another socket at the agent's path
    QTest::addColumn<bool>("envFileIsDirectory"); // a directory at the file's path

    QTest::newRow("running agent") << u"running"_s << false << false;
    // SIGTERM stays pending: SIGKILL follows, and the socket the agent could not remove goes.
    QTest::newRow("stopped agent") << u"stopped"_s << false << false;
    // Ended before its owner, leaving its socket.
    QTest::newRow("dead agent") << u"dead"_s << false << false;
    QTest::newRow("dead agent, socket replaced") << u"dead"_s << true << false;
    QTest::newRow("directory at the file's path") << u"running"_s << false << true;
    QTest::newRow("file only") << u"none"_s << false << false;
}

void TestAgentGuard::ownerEndCleansUp()
{
    QFETCH(QString, agent);
    QFETCH(bool, socketReplaced);
    QFETCH(bool, envFileIsDirectory);
    if (envFileIsDirectory)
        QVERIFY(QDir().mkdir(m_envFile));
    else
        QVERIFY(QFile(m_envFile).open(QIODevice::WriteOnly));

    auto guard = std::make_unique<AgentGuard>(GuardProgram);
    guard->setEnvFile(m_envFile);
    QVERIFY(guard->start());
    // Two, each told everything.
    QCOMPARE(guard->pids().size(), 2);
    const std::vector<UniqueFd> guards = pidfdsOf(*guard);

    std::unique_ptr<ProcessHandle> handle;
    UniqueFd replacement;
    if (agent != u"none"_s) {
        handle = startAgent();
        QVERIFY(handle);
        guard->watchAgent(*handle, m_socket);
        if (agent == u"stopped"_s)
            QCOMPARE(handle->sendSignal(SIGSTOP), 0);
        if (agent == u"dead"_s) {
            QCOMPARE(handle->sendSignal(SIGKILL), 0);
            QVERIFY(m_agent->waitForFinished());
            QVERIFY(QFileInfo::exists(m_socket));
        }
        if (socketReplaced) {
            QVERIFY(QFile::remove(m_socket));
            replacement = bindSocketAt(m_socket);
            QVERIFY(replacement.isValid());
        }
    }

    // As at the owner's death: the channels close with everything still in them.
    guard.reset();
    QVERIFY(allEnded(guards, CleanupTimeoutMs));
    if (m_agent != nullptr && m_agent->state() != QProcess::NotRunning)
        QVERIFY(m_agent->waitForFinished(CleanupTimeoutMs));
    QCOMPARE(QFileInfo::exists(m_envFile), envFileIsDirectory);
    QCOMPARE(QFileInfo::exists(m_socket), socketReplaced);
}

void TestAgentGuard::stoppedAgentAndClearedFileAreLeftAlone_data()
{
    QTest::addColumn<bool>("quit");
    QTest::newRow("quit") << true;
    QTest::newRow("owner gone") << false;
}

void TestAgentGuard::stoppedAgentAndClearedFileAreLeftAlone()
{
    QFETCH(bool, quit);
    QVERIFY(QFile(m_envFile).open(QIODevice::WriteOnly));
    auto guard = std::make_unique<AgentGuard>(GuardProgram);
    QVERIFY(guard->start());
    const QList<pid_t> guardPids = guard->pids();
    const std::vector<UniqueFd> guards = pidfdsOf(*guard);
    std::unique_ptr<ProcessHandle> handle = startAgent();
    QVERIFY(handle);
    guard->announceLaunch(m_socket);
    guard->watchAgent(*handle, m_socket);
    guard->setEnvFile(m_envFile);
    guard->sessionPublished({{u"SSH_AUTH_SOCK"_s, m_socket}}, {});
    // What the owner's own stop does, it tells the guards.
    guard->forgetAgent();
    guard->setEnvFile(std::nullopt);
    guard->sessionWithdrawn();

    if (quit) {
        guard->quit();
        QVERIFY(!guard->isRunning());
        // Ended and reaped within the quit.
        for (pid_t pid : guardPids)
            QVERIFY(!test::processInfo(pid));
    } else {
        guard.reset();
        QVERIFY(allEnded(guards, CleanupTimeoutMs));
    }
    QCOMPARE(m_agent->state(), QProcess::Running);
    QVERIFY(QFileInfo::exists(m_socket));
    QVERIFY(QFileInfo::exists(m_envFile));
    // They had nothing to do, and said nothing.
    QCOMPARE(guardLog(), QByteArray());
}

void TestAgentGuard::endedGuardIsReplacedAtOnce_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGKILL") << SIGKILL;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestAgentGuard::endedGuardIsReplacedAtOnce()
{
    QFETCH(int, signal);
    QVERIFY(QFile(m_envFile).open(QIODevice::WriteOnly));
    auto guard = std::make_unique<AgentGuard>(GuardProgram);
    guard->setEnvFile(m_envFile);
    QVERIFY(guard->start());
    std::unique_ptr<ProcessHandle> handle = startAgent();
    QVERIFY(handle);
    guard->watchAgent(*handle, m_socket);
    const QList<pid_t> first = guard->pids();
    const pid_t killed = first.first();
    LogCapture log(QtWarningMsg);
    {
        const UniqueFd pidfd = openPidfd(killed);
        QVERIFY(test::signalProcess(killed, signal));
        QVERIFY(waitForEnd(pidfd.get(), CleanupTimeoutMs));
    }
    // Reaped, and a new one started in its place, as soon as the owner saw it go.
    QVERIFY(test::waitUntil([&] {
        const QList<pid_t> now = guard->pids();
        return now.size() == 2 && !now.contains(killed);
    }));
    QVERIFY(!test::processInfo(killed));
    QVERIFY(guard->pids().contains(first.last()));
    QCOMPARE(log.lines.size(), 1);
    QVERIFY2(log.lines.first().contains(u"takes its place"_s), qPrintable(log.lines.first()));
    // A guard that ends leaves everything as it was.
    QCOMPARE(m_agent->state(), QProcess::Running);
    QVERIFY(QFileInfo::exists(m_envFile));

    // The new one knows everything: killed together with the one that was there before, the
    // owner still leaves nothing.
    const pid_t newcomer =
        guard->pids().first() == first.last() ? guard->pids().last() : guard->pids().first();
    const UniqueFd newcomerPidfd = openPidfd(newcomer);
    QVERIFY(test::signalProcess(first.last(), SIGKILL));
    guard.reset();
    QVERIFY(waitForEnd(newcomerPidfd.get(), CleanupTimeoutMs));
    QVERIFY(m_agent->waitForFinished(CleanupTimeoutMs));
    QVERIFY(!QFileInfo::exists(m_envFile));
    QVERIFY(!QFileInfo::exists(m_socket));
}

void TestAgentGuard::ownerAndOneGuardKilledTogether()
{
    auto guard = std::make_unique<AgentGuard>(GuardProgram);
    QVERIFY(guard->start());
    std::unique_ptr<ProcessHandle> handle = startAgent();
    QVERIFY(handle);
    guard->watchAgent(*handle, m_socket);
    const QList<pid_t> pids = guard->pids();
    const UniqueFd survivor = openPidfd(pids.last());

    // The one guard is gone before the owner could see it end.
    QVERIFY(test::signalProcess(pids.first(), SIGKILL));
    QElapsedTimer clock;
    clock.start();
    guard.reset();
    QVERIFY(m_agent->waitForFinished(CleanupTimeoutMs));
    qInfo("agent gone %lld ms after the owner", clock.elapsed());
    QVERIFY(waitForEnd(survivor.get(), CleanupTimeoutMs));
    QVERIFY(!QFileInfo::exists(m_socket));
}

void TestAgentGuard::oneGuardDoesTheWork()
{
    QVERIFY(QFile(m_envFile).open(QIODevice::WriteOnly));
    auto guard = std::make_unique<AgentGuard>(GuardProgram);
    guard->setEnvFile(m_envFile);
    QVERIFY(guard->start());
    const std::vector<UniqueFd> guards = pidfdsOf(*guard);
    QCOMPARE(guards.size(), size_t(2));

    guard.reset();
    QVERIFY(allEnded(guards, CleanupTimeoutMs));
    QVERIFY(!QFileInfo::exists(m_envFile));
    QList<QByteArray> lines = guardLog().split('\n');
    lines.removeIf([](const QByteArray &line) { return !line.contains("ended without a quit"); });
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains("removed " + QFile::encodeName(m_envFile)),
             lines.first().constData());
}

void TestAgentGuard::launchLeftBehindIsStopped_data()
{
    QTest::addColumn<bool>("requested");      // else the agent chooses its socket path
    QTest::addColumn<bool>("ownerGoesEarly"); // while the agent program still runs
    QTest::addColumn<bool>("launchOver");     // the owner learnt that the launch failed

    QTest::newRow("requested path") << true << false << false;
    QTest::newRow("requested path, owner gone while it starts") << true << true << false;
    QTest::newRow("agent's own path") << false << false << false;
    QTest::newRow("agent's own path, owner gone while it starts") << false << true << false;
    // Told that the launch ended without an agent, the guards look for none.
    QTest::newRow("launch reported failed") << true << false << true;
}

void TestAgentGuard::launchLeftBehindIsStopped()
{
    QFETCH(bool, requested);
    QFETCH(bool, ownerGoesEarly);
    QFETCH(bool, launchOver);

    auto guard = std::make_unique<AgentGuard>(GuardProgram);
    QVERIFY(guard->start());
    const std::vector<UniqueFd> guards = pidfdsOf(*guard);
    const std::optional<QString> socket =
        requested ? std::optional<QString>(m_socket) : std::nullopt;
    guard->announceLaunch(socket);

    // The agent program as Keyhaven runs it; the owner never learns of the agent it forks.
    QProcess program;
    program.setProgram(u"/usr/bin/ssh-agent"_s);
    program.setArguments(requested ? QStringList{u"-c"_s, u"-a"_s, m_socket}
                                   : QStringList{u"-c"_s});
    program.setChildProcessModifier(guard->launchReporter());
    program.start();
    QVERIFY(program.waitForStarted());
    if (ownerGoesEarly)
        guard.reset();
    QVERIFY(program.waitForFinished());
    const QByteArray output = program.readAllStandardOutput();
    const pid_t agentPid = agentPidIn(output);
    const QString agentSocket = QFile::decodeName(socketIn(output));
    QVERIFY2(agentPid > 0, output.constData());
    m_strays << agentPid;
    // Gone already when the guards were quicker than this.
    const UniqueFd agent = openPidfd(agentPid);
    QVERIFY(agent.isValid() || ownerGoesEarly);
    if (launchOver)
        guard->launchFailed();
    if (!ownerGoesEarly)
        guard.reset();

    QVERIFY(allEnded(guards, CleanupTimeoutMs));
    QCOMPARE(!agent.isValid() || waitForEnd(agent.get(), 0), !launchOver);
    QCOMPARE(QFileInfo::exists(agentSocket), launchOver);
    // The folder that the agent made for its own socket goes with it.
    if (!requested)
        QVERIFY(!QFileInfo::exists(QFileInfo(agentSocket).path()));
    if (!launchOver) {
        QVERIFY2(guardLog().contains("found ssh-agent " + QByteArray::number(agentPid)),
                 guardLog().constData());
    }
}

void TestAgentGuard::launchLeavesAnotherProgramsAgentAlone()
{
    auto guard = std::make_unique<AgentGuard>(GuardProgram);
    QVERIFY(guard->start());
    const std::vector<UniqueFd> guards = pidfdsOf(*guard);
    // Another program's ssh-agent, started after the guards, listens at the path already.
    std::unique_ptr<ProcessHandle> theirs = startAgent();
    QVERIFY(theirs);
    guard->announceLaunch(m_socket);

    // The launch fails: the path is taken. The owner ends before it could say so.
    QProcess program;
    program.setProgram(u"/usr/bin/ssh-agent"_s);
    program.setArguments({u"-c"_s, u"-a"_s, m_socket});
    program.setChildProcessModifier(guard->launchReporter());
    program.start();
    QVERIFY(program.waitForFinished());
    QVERIFY(program.exitCode() != 0);
    guard.reset();

    QVERIFY(allEnded(guards, CleanupTimeoutMs));
    // Its listener was not made by the launch: it is left alone.
    QVERIFY(!waitForEnd(theirs->pidfd(), 0));
    QVERIFY(QFileInfo::exists(m_socket));
}

void TestAgentGuard::missingProgramIsLoggedOnce()
{
    LogCapture log;
    AgentGuard guard(m_dir->filePath(u"keyhaven-guard"_s));
    QVERIFY(!guard.start());
    QVERIFY(!guard.start());
    QVERIFY(!guard.isRunning());
    QCOMPARE(log.lines.size(), 1);
    QVERIFY(log.lines.first().contains(m_dir->filePath(u"keyhaven-guard"_s)));
    // Without a guard, the rest does nothing.
    guard.setEnvFile(m_envFile);
    guard.forgetAgent();
    guard.quit();
}

QTEST_GUILESS_MAIN(TestAgentGuard)
#include "tst_agentguard.moc"
