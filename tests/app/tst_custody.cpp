// No end leaves an agent, a socket or a stale session variable behind, and the agent comes back by
// itself: the real program, its guards and real agents, in a session that a real systemd user
// manager runs (its environment is read after each end), with the bus's activation environment
// read through a program that the bus starts.
#include "SessionSupport.h"
#include "posix/ProcessHandle.h"
#include "support/FileSupport.h"
#include "support/Keyring.h"
#include "support/ProgramSupport.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"
#include "support/UserManager.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace keyhaven;
using posix::UniqueFd;
using test::AgentPid;
using test::AuthSock;
using test::Environment;
using namespace Qt::StringLiterals;

namespace {

// "Within a few seconds": the agent gone, or back with its keys. The times are printed.
constexpr int FewSecondsMs = 5000;
const QString KeyComment = u"custody-key"_s;
const QString Passphrase = u"custody passphrase"_s;

// Waits, without a fixed sleep, until an entry named `name` appears in `folder`.
bool waitForEntry(const QString &folder, const QString &name, int timeoutMs)
{
    const UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!events.isValid() ||
        ::inotify_add_watch(events.get(), QFile::encodeName(folder).constData(),
                            IN_CREATE | IN_MOVED_TO) < 0)
        return false;
    QElapsedTimer clock;
    clock.start();
    const QString path = folder + u'/' + name;
    while (!QFileInfo::exists(path)) {
        const qint64 left = timeoutMs - clock.elapsed();
        pollfd wake{events.get(), POLLIN, 0};
        if (left <= 0 || ::poll(&wake, 1, static_cast<int>(left)) < 0)
            return false;
        char drain[4096];
        while (::read(events.get(), drain, sizeof drain) > 0) {
        }
    }
    return true;
}

} // namespace

class TestCustody : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void endWithoutQuitLeavesNothing_data();
    void endWithoutQuitLeavesNothing();
    void killDuringLaunchLeavesNothing_data();
    void killDuringLaunchLeavesNothing();
    void endedAgentComesBackWithItsKeys_data();
    void endedAgentComesBackWithItsKeys();
    void agentEndingAgainIsReported();
    void stoppedAgentShowsAsNotAnswering();
    void quitLogsNothingFromTheGuards();
    void busLossEndsKeyhavenAsASignalDoes_data();
    void busLossEndsKeyhavenAsASignalDoes();
    void withoutABusKeyhavenRunsOn();

private:
    // Starts Keyhaven in an environment that names `other` as the session's agent (none: no
    // agent), and waits until its agent runs (and, on the session's bus, until the session has
    // it). `bus`: the session bus's address for it, when not the fixture's.
    void startKeyhaven(const test::OtherAgent *other, const QString &bus = {});
    QStringList guards() const;
    // The environment file names an agent other than `than` that runs: its pid, or -1.
    pid_t waitForNewAgent(pid_t than, int timeoutMs);
    Environment managerAgent() const { return test::agentVariables(test::managerEnvironment()); }
    Environment activatedAgent();
    // What Keyhaven and its guards wrote: they share its standard error, a file.
    QString keyhavenLog() const { return QString::fromUtf8(test::readFile(m_logFile)); }
    // What `keyhaven --list-keys` says of the key (its seventh field), through the running one.
    QString listedAsLoaded();

    QTemporaryDir m_keys;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_socket;
    QString m_envFile;
    test::OwnedProcesses m_processes;
    QProcess *m_keyhaven = nullptr;
    QString m_logFile;
    pid_t m_agent = -1;
    std::unique_ptr<test::ActivatedProgram> m_program;
};

void TestCustody::initTestCase()
{
    if (!test::underUserManager())
        QSKIP("Needs the fixture's systemd user manager (--systemd)");
    QVERIFY(m_keys.isValid());
    const QString key = m_keys.filePath(u"id_custody"_s);
    QVERIFY(test::makeKey(key, {.passphrase = Passphrase, .comment = KeyComment}));
    QVERIFY(test::storePassphrase(key, Passphrase.toUtf8()));
    m_program = std::make_unique<test::ActivatedProgram>();
}

void TestCustody::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_socket = m_dir->filePath(u"agent.sock"_s);
    m_envFile = m_dir->filePath(u"agent.env"_s);
    QVERIFY(test::configureAgent(m_socket, m_envFile));
    m_logFile = m_dir->filePath(u"keyhaven.log"_s);
}

void TestCustody::cleanup()
{
    if (m_keyhaven != nullptr)
        test::endProgram(*m_keyhaven);
    if (QTest::currentTestFailed() && m_keyhaven != nullptr)
        qInfo("Keyhaven wrote:\n%s", qPrintable(keyhavenLog()));
    m_processes.clear();
    m_keyhaven = nullptr;
    for (const QByteArray &command : {"ssh-agent"_ba, "keyhaven-guard"_ba}) {
        for (pid_t pid : test::sessionProcesses(command))
            test::signalProcess(pid, SIGKILL);
    }
    m_agent = -1;
    // What a case left in the session: nothing of Keyhaven's for the next.
    test::systemctl({u"unset-environment"_s, AuthSock, AgentPid});
    m_dir.reset();
}

void TestCustody::startKeyhaven(const test::OtherAgent *other, const QString &bus)
{
    m_keyhaven = m_processes.make();
    m_keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(AuthSock);
    environment.remove(AgentPid);
    if (other != nullptr) {
        environment.insert(AuthSock, other->socket());
        environment.insert(AgentPid, other->pid());
    }
    if (!bus.isEmpty())
        environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, bus);
    m_keyhaven->setProcessEnvironment(environment);
    m_keyhaven->setStandardInputFile(QProcess::nullDevice());
    m_keyhaven->setStandardErrorFile(m_logFile, QIODevice::Append);
    // A crash that is asked for leaves no core file behind.
    m_keyhaven->setChildProcessModifier([] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    });
    m_keyhaven->start();
    QVERIFY(m_keyhaven->waitForStarted());
    m_agent = test::waitForAgentNamedIn(m_envFile).value_or(-1);
    QVERIFY(m_agent > 0);
    if (bus.isEmpty()) {
        QVERIFY(test::waitUntil(
            [&] { return managerAgent().value(AgentPid) == QString::number(m_agent); }));
    }
}

QStringList TestCustody::guards() const
{
    QStringList pids;
    for (pid_t pid :
         test::childrenOf(static_cast<pid_t>(m_keyhaven->processId()), "keyhaven-guard"))
        pids << QString::number(pid);
    return pids;
}

pid_t TestCustody::waitForNewAgent(pid_t than, int timeoutMs)
{
    pid_t agent = -1;
    test::waitUntil(
        [&] {
            agent = test::agentNamedIn(m_envFile).value_or(-1);
            const std::optional<test::ProcessInfo> process = test::processInfo(agent);
            return agent != than && process && process->command == "ssh-agent" &&
                   !process->hasEnded();
        },
        timeoutMs);
    return agent != than ? agent : -1;
}

Environment TestCustody::activatedAgent()
{
    const std::optional<Environment> environment = m_program->start();
    if (!environment)
        return {{u"error"_s, u"the bus started no program"_s}};
    return test::agentVariables(*environment);
}

void TestCustody::endWithoutQuitLeavesNothing_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("SIGKILL") << u"SIGKILL"_s;
    QTest::newRow("crash") << u"SIGSEGV"_s;
    // The guard was replaced: the new one knows everything.
    QTest::newRow("guard killed, later Keyhaven") << u"guard, later Keyhaven"_s;
    QTest::newRow("a guard and Keyhaven killed together") << u"guard and Keyhaven"_s;
}

void TestCustody::endWithoutQuitLeavesNothing()
{
    QFETCH(QString, end);
    // The session had an agent before Keyhaven's: it gets it back, as at a quit.
    test::OtherAgent other;
    QVERIFY(other.start());
    startKeyhaven(&other);
    if (QTest::currentTestFailed())
        return;
    const posix::ProcessHandle agent(m_agent);
    const QStringList before = guards();
    QCOMPARE(before.size(), 2);

    const auto keyhaven = static_cast<pid_t>(m_keyhaven->processId());
    if (end == u"guard, later Keyhaven"_s) {
        QVERIFY(test::signalProcess(before.first().toInt(), SIGKILL));
        QVERIFY(test::waitUntil([&] {
            const QStringList now = guards();
            return now.size() == 2 && !now.contains(before.first());
        }));
    }
    QElapsedTimer clock;
    clock.start();
    if (end == u"guard and Keyhaven"_s)
        QVERIFY(test::signalProcess(before.first().toInt(), SIGKILL));
    QVERIFY(test::signalProcess(keyhaven, end == u"SIGSEGV"_s ? SIGSEGV : SIGKILL));

    QVERIFY(test::waitForEnd(agent.pidfd(), FewSecondsMs));
    qInfo("%s: the agent gone %lld ms after the end", qPrintable(end), clock.elapsed());
    QVERIFY(test::waitUntil(
        [&] { return !QFileInfo::exists(m_socket) && !QFileInfo::exists(m_envFile); },
        FewSecondsMs));
    const Environment earlier{{AuthSock, other.socket()}, {AgentPid, other.pid()}};
    QVERIFY(test::waitUntil([&] { return managerAgent() == earlier; }, FewSecondsMs));
    qInfo("%s: the session's environment given back %lld ms after the end", qPrintable(end),
          clock.elapsed());
    QCOMPARE(activatedAgent(), earlier);
    QVERIFY(m_keyhaven->state() == QProcess::NotRunning || m_keyhaven->waitForFinished());
    QVERIFY(test::waitUntil([] { return test::sessionProcesses("keyhaven-guard").isEmpty(); }));
    QCOMPARE(keyhavenLog().count(u"ended without a quit"_s), 1);
}

void TestCustody::killDuringLaunchLeavesNothing_data()
{
    // The kill meets the launch at a moment of its own each time.
    QTest::addColumn<int>("round");
    for (int round = 1; round <= 3; ++round)
        QTest::addRow("round %d", round) << round;
}

void TestCustody::killDuringLaunchLeavesNothing()
{
    const Environment sessionBefore = managerAgent();
    m_keyhaven = m_processes.make();
    m_keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    m_keyhaven->setStandardErrorFile(m_logFile, QIODevice::Append);
    m_keyhaven->start();
    QVERIFY(m_keyhaven->waitForStarted());
    // Killed as soon as the agent's socket appears: the agent program prints its variables
    // within milliseconds of that, and Keyhaven has not learnt of the agent yet.
    QVERIFY(waitForEntry(m_dir->path(), u"agent.sock"_s, 20000));
    QVERIFY(test::signalProcess(m_keyhaven->processId(), SIGKILL));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_keyhaven->state() == QProcess::NotRunning || m_keyhaven->waitForFinished());

    QVERIFY(test::waitUntil(
        [&] {
            return test::sessionProcesses("ssh-agent").isEmpty() && !QFileInfo::exists(m_socket) &&
                   test::sessionProcesses("keyhaven-guard").isEmpty();
        },
        FewSecondsMs));
    qInfo("the agent and its socket gone %lld ms after the kill", clock.elapsed());
    QVERIFY(!QFileInfo::exists(m_envFile));
    QCOMPARE(managerAgent(), sessionBefore);

    // The next start finds the path free: no socket alert, and its agent runs.
    startKeyhaven(nullptr);
    QVERIFY(!keyhavenLog().contains(u"already exists"_s));
}

void TestCustody::endedAgentComesBackWithItsKeys_data()
{
    QTest::addColumn<int>("signal");
    // Killed before it could remove its socket, which is in the way of the relaunch.
    QTest::newRow("SIGKILL") << SIGKILL;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestCustody::endedAgentComesBackWithItsKeys()
{
    QFETCH(int, signal);
    startKeyhaven(nullptr);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(test::agentKeyComments(m_socket), QStringList{KeyComment});

    QElapsedTimer clock;
    clock.start();
    QVERIFY(test::signalProcess(m_agent, signal));
    const pid_t relaunched = waitForNewAgent(m_agent, FewSecondsMs);
    QVERIFY(relaunched > 0);
    QVERIFY(test::waitUntil(
        [&] { return test::agentKeyComments(m_socket) == QStringList{KeyComment}; }, FewSecondsMs));
    qInfo("back with its key %lld ms after the agent ended", clock.elapsed());
    // On the same path, and the session has it.
    QVERIFY(test::waitUntil(
        [&] { return managerAgent().value(AgentPid) == QString::number(relaunched); }));
    QCOMPARE(managerAgent().value(AuthSock), m_socket);
    QCOMPARE(activatedAgent().value(AgentPid), QString::number(relaunched));
    QVERIFY(keyhavenLog().contains(
        u"ssh-agent (process %1) has ended without being asked to"_s.arg(m_agent)));
    // Its guards know the new agent: killed now, Keyhaven leaves nothing.
    const posix::ProcessHandle agent(relaunched);
    QVERIFY(test::signalProcess(m_keyhaven->processId(), SIGKILL));
    QVERIFY(test::waitForEnd(agent.pidfd(), FewSecondsMs));
    QVERIFY(test::waitUntil([&] { return !QFileInfo::exists(m_socket); }));
}

void TestCustody::agentEndingAgainIsReported()
{
    startKeyhaven(nullptr);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(test::signalProcess(m_agent, SIGKILL));
    const pid_t relaunched = waitForNewAgent(m_agent, FewSecondsMs);
    QVERIFY(relaunched > 0);
    QVERIFY(test::waitUntil(
        [&] { return managerAgent().value(AgentPid) == QString::number(relaunched); }));

    // Again within the minute: not relaunched; the alert says so (with no display, in the log).
    QVERIFY(test::signalProcess(relaunched, SIGKILL));
    const QString alert =
        u"ssh-agent (process %1) ended unexpectedly, less than a minute after"_s.arg(relaunched);
    QVERIFY(test::waitUntil([&] { return keyhavenLog().contains(alert); }, FewSecondsMs));
    QVERIFY(keyhavenLog().contains(u"Problem Initializing ssh-agent: "_s + alert));
    // Nothing names the agent that is gone, and no other agent came.
    QVERIFY(!QFileInfo::exists(m_envFile));
    QVERIFY(!QFileInfo::exists(m_socket));
    QVERIFY(test::waitUntil([&] { return managerAgent().isEmpty(); }));
    QCOMPARE(test::sessionProcesses("ssh-agent"), QList<pid_t>());
    QCOMPARE(m_keyhaven->state(), QProcess::Running);
}

QString TestCustody::listedAsLoaded()
{
    QProcess list;
    list.start(QStringLiteral(KEYHAVEN_EXECUTABLE), {u"--list-keys"_s});
    if (!list.waitForFinished(FewSecondsMs) || list.exitCode() != 0)
        return u"<no list>"_s;
    for (const QString &line : QString::fromUtf8(list.readAllStandardOutput()).split(u'\n')) {
        const QStringList fields = line.split(u'\t');
        if (fields.size() > 6 && fields.first() == m_keys.filePath(u"id_custody"_s))
            return fields.at(6);
    }
    return u"<not listed>"_s;
}

void TestCustody::stoppedAgentShowsAsNotAnswering()
{
    startKeyhaven(nullptr);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(listedAsLoaded(), u"loaded"_s);

    QVERIFY(test::signalProcess(m_agent, SIGSTOP));
    const auto resume = qScopeGuard([&] { test::signalProcess(m_agent, SIGCONT); });
    QVERIFY(test::waitUntil(
        [&] { return test::readFile(u"/proc/%1/stat"_s.arg(m_agent)).contains(") T "); }));
    // Said at once (the agent is not asked), and not as if no Keyhaven ran.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(listedAsLoaded(), u"not-answering"_s);
    qInfo("listed %lld ms after the request, the agent stopped", clock.elapsed());

    QVERIFY(test::signalProcess(m_agent, SIGCONT));
    QVERIFY(test::waitUntil([&] { return listedAsLoaded() == u"loaded"_s; }));
}

void TestCustody::quitLogsNothingFromTheGuards()
{
    startKeyhaven(nullptr);
    if (QTest::currentTestFailed())
        return;
    const QStringList running = guards();
    m_keyhaven->terminate();
    QVERIFY(m_keyhaven->waitForFinished());
    QCOMPARE(m_keyhaven->exitCode(), 0);
    // The guards were reaped before Keyhaven exited: all they could write is there.
    for (const QString &guard : running)
        QVERIFY(!test::processInfo(guard.toInt()));
    QVERIFY2(!keyhavenLog().contains(u"keyhaven-guard"_s), qPrintable(keyhavenLog()));
    QVERIFY(managerAgent().isEmpty());
}

void TestCustody::busLossEndsKeyhavenAsASignalDoes_data()
{
    QTest::addColumn<int>("signal"); // what ends the bus daemon
    QTest::newRow("the bus ends") << SIGTERM;
    QTest::newRow("the bus crashes") << SIGKILL;
}

void TestCustody::busLossEndsKeyhavenAsASignalDoes()
{
    QFETCH(int, signal);
    // A bus of the test's own, that nothing else uses: as an ssh login's dbus-run-session.
    const QString config = m_dir->filePath(u"bus.conf"_s);
    QVERIFY(test::writeFile(
        config,
        "<busconfig><type>session</type><listen>unix:dir=" + QFile::encodeName(m_dir->path()) +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>"));
    QProcess *bus = m_processes.make();
    bus->setStandardErrorFile(QProcess::nullDevice());
    bus->start(u"dbus-daemon"_s,
               {u"--nofork"_s, u"--print-address=1"_s, u"--config-file="_s + config});
    QVERIFY(bus->waitForStarted());
    while (!bus->canReadLine())
        QVERIFY(bus->waitForReadyRead(20000));
    const QString address = QString::fromUtf8(bus->readLine()).trimmed();
    startKeyhaven(nullptr, address);
    if (QTest::currentTestFailed())
        return;
    const posix::ProcessHandle agent(m_agent);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(test::signalProcess(bus->processId(), signal));
    // Keyhaven quits: its own stop, not its guards'.
    QVERIFY(m_keyhaven->waitForFinished(FewSecondsMs));
    qInfo("Keyhaven ended %lld ms after its bus", clock.elapsed());
    QCOMPARE(m_keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_keyhaven->exitCode(), 0);
    QVERIFY(test::waitForEnd(agent.pidfd(), FewSecondsMs));
    QVERIFY(!QFileInfo::exists(m_envFile));
    QVERIFY(test::waitUntil([&] { return !QFileInfo::exists(m_socket); }));
    QVERIFY(keyhavenLog().contains(u"The session bus has gone"_s));
    QVERIFY(!keyhavenLog().contains(u"ended without a quit"_s));
}

void TestCustody::withoutABusKeyhavenRunsOn()
{
    startKeyhaven(nullptr, u"unix:path="_s + m_dir->filePath(u"no-bus"_s));
    if (QTest::currentTestFailed())
        return;
    const posix::ProcessHandle agent(m_agent);
    QVERIFY(keyhavenLog().contains(u"No session bus"_s));
    // Its start has ended (the file names the agent), and it runs on.
    QCOMPARE(m_keyhaven->state(), QProcess::Running);

    QElapsedTimer clock;
    clock.start();
    m_keyhaven->terminate();
    QVERIFY(m_keyhaven->waitForFinished(FewSecondsMs));
    qInfo("ended %lld ms after SIGTERM, with no bus", clock.elapsed());
    QCOMPARE(m_keyhaven->exitCode(), 0);
    QVERIFY(test::waitForEnd(agent.pidfd(), FewSecondsMs));
    QVERIFY(!QFileInfo::exists(m_envFile));
}

QTEST_GUILESS_MAIN(TestCustody)
#include "tst_custody.moc"
