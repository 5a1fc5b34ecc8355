// The agent guard with the real keyhaven-guard program and real agents: what it cleans up when
// its owner ends without a quit, what it leaves alone, and an owner that outlives its guard.
#include "posix/ProcessHandle.h"
#include "session/AgentGuard.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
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
    void ownerOutlivesItsGuard();
    void missingProgramIsLoggedOnce();

private:
    // An ssh-agent in the foreground, serving m_socket; its handle.
    std::unique_ptr<ProcessHandle> startAgent();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_socket;
    QString m_envFile;
    QProcess *m_agent = nullptr;
};

void TestAgentGuard::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_socket = m_dir->filePath(u"agent.sock"_s);
    m_envFile = m_dir->filePath(u"agent.env"_s);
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
    // A guard still finishing its work when its owner went is this process's child: reap it.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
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
    const UniqueFd guardPidfd = openPidfd(guard->pid());
    QVERIFY(guardPidfd.isValid());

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

    // As at the owner's death: the channel closes with everything still in it.
    guard.reset();
    QVERIFY(waitForEnd(guardPidfd.get(), CleanupTimeoutMs));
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
    const pid_t guardPid = guard->pid();
    const UniqueFd guardPidfd = openPidfd(guardPid);
    std::unique_ptr<ProcessHandle> handle = startAgent();
    QVERIFY(handle);
    guard->watchAgent(*handle, m_socket);
    guard->setEnvFile(m_envFile);
    // What the owner's own stop does, it tells the guard.
    guard->forgetAgent();
    guard->setEnvFile(std::nullopt);

    if (quit) {
        guard->quit();
        QVERIFY(!guard->isRunning());
        // Ended and reaped within the quit.
        QVERIFY(!test::processInfo(guardPid));
    } else {
        guard.reset();
        QVERIFY(waitForEnd(guardPidfd.get(), CleanupTimeoutMs));
    }
    QCOMPARE(m_agent->state(), QProcess::Running);
    QVERIFY(QFileInfo::exists(m_socket));
    QVERIFY(QFileInfo::exists(m_envFile));
}

void TestAgentGuard::ownerOutlivesItsGuard()
{
    QVERIFY(QFile(m_envFile).open(QIODevice::WriteOnly));
    auto guard = std::make_unique<AgentGuard>(GuardProgram);
    guard->setEnvFile(m_envFile);
    QVERIFY(guard->start());
    const pid_t first = guard->pid();
    {
        const UniqueFd firstPidfd = openPidfd(first);
        QVERIFY(test::signalProcess(first, SIGKILL));
        QVERIFY(waitForEnd(firstPidfd.get(), CleanupTimeoutMs));
    }
    // Told something before the owner has noticed: no SIGPIPE ends the owner.
    guard->setEnvFile(m_envFile);
    QVERIFY(!guard->isRunning());
    // Reaped: not even a zombie is left. The dead guard did nothing.
    QVERIFY(test::waitUntil([first] { return !test::processInfo(first); }));
    QVERIFY(QFileInfo::exists(m_envFile));

    // The next start brings a new guard, which is given the file it has not been told about.
    QVERIFY(guard->start());
    QVERIFY(guard->pid() != first);
    const UniqueFd secondPidfd = openPidfd(guard->pid());
    guard.reset();
    QVERIFY(waitForEnd(secondPidfd.get(), CleanupTimeoutMs));
    QVERIFY(!QFileInfo::exists(m_envFile));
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
