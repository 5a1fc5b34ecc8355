// The agent never outlives Keyhaven: not when the display goes away first, not when Keyhaven is
// killed or crashes. The real program, its guard and real agents, on the fixture's display or on
// a private X server that the test takes away.
#include "posix/ProcessHandle.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace keyhaven;
using posix::UniqueFd;
using test::childrenOf;
using test::sessionProcesses;
using test::waitForEnd;
using namespace Qt::StringLiterals;

namespace {

// Bound for the clean-up after Keyhaven's death: it is due within a second.
constexpr int CleanupTimeoutMs = 3000;

bool hasEnded(int pidfd)
{
    return waitForEnd(pidfd, 0);
}

// Waits, without a fixed sleep, until the process behind `pidfd` has ended and none of `paths`
// (all in `folder`) exists: wakes on the pidfd and on the folder's inotify events.
bool waitUntilGone(int pidfd, const QString &folder, const QStringList &paths, int timeoutMs)
{
    const UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (events.get() < 0 ||
        ::inotify_add_watch(events.get(), QFile::encodeName(folder).constData(),
                            IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO) < 0)
        return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const bool ended = hasEnded(pidfd);
        if (ended && std::none_of(paths.begin(), paths.end(),
                                  [](const QString &p) { return QFileInfo::exists(p); }))
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd wake[2] = {{events.get(), POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}};
        if (::poll(wake, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            return false;
        char drain[4096];
        while (::read(events.get(), drain, sizeof drain) > 0) {
        }
    }
}

QString linkTarget(const QString &link)
{
    char target[4096];
    const ssize_t size = ::readlink(QFile::encodeName(link).constData(), target, sizeof target);
    return size < 0 ? QString() : QFile::decodeName(QByteArray(target, size));
}

} // namespace

class TestLifetime : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void displayLossStopsAgent_data();
    void displayLossStopsAgent();
    void deathStopsAgent_data();
    void deathStopsAgent();
    void quitEndsGuard();
    void guardHoldsNothingOfTheSession();
    void guardDeathIsReplaced_data();
    void guardDeathIsReplaced();
    void processAtAgentsOldIdIsNotSignalled();

private:
    // Starts Keyhaven and waits until it has published its agent.
    void startKeyhaven(const QProcessEnvironment &environment);
    // A private X server ("x11") or Wayland compositor ("wayland"), and Keyhaven's environment
    // for it; none when it cannot be had here.
    std::optional<QProcessEnvironment> startDisplayServer(const QString &kind);
    QProcess *newProcess() { return m_processes.make(); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_socket;
    QString m_envFile;
    test::OwnedProcesses m_processes;
    QProcess *m_keyhaven = nullptr;
    QProcess *m_displayServer = nullptr;
    pid_t m_agent = -1;
    // Keyhaven's two guards.
    QList<pid_t> m_guards;
    // Taken while they run: they are signalled, and waited for, through these only.
    posix::ProcessHandle m_agentProcess;
    std::vector<posix::ProcessHandle> m_guardProcesses;

    // Waits until every guard taken at the start has ended.
    bool guardsEnded(int timeoutMs) const;
};

bool TestLifetime::guardsEnded(int timeoutMs) const
{
    for (const posix::ProcessHandle &guard : m_guardProcesses) {
        if (!waitForEnd(guard.pidfd(), timeoutMs))
            return false;
    }
    return true;
}

void TestLifetime::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_socket = m_dir->filePath(u"agent.sock"_s);
    m_envFile = m_dir->filePath(u"agent.env"_s);
    QVERIFY(test::configureAgent(m_socket, m_envFile));
}

void TestLifetime::cleanup()
{
    m_processes.clear();
    m_keyhaven = m_displayServer = nullptr;
    // Whatever a failed test left: the next one counts processes of its own.
    for (const QByteArray &command : {"ssh-agent"_ba, "keyhaven-guard"_ba}) {
        for (pid_t pid : sessionProcesses(command)) {
            test::signalProcess(pid, SIGKILL);
            QVERIFY(test::waitUntil([pid] { return !test::processIsAlive(pid); }));
        }
    }
    m_agentProcess = posix::ProcessHandle();
    m_guardProcesses.clear();
    m_guards.clear();
    m_agent = -1;
    m_dir.reset();
}

void TestLifetime::startKeyhaven(const QProcessEnvironment &environment)
{
    m_keyhaven = newProcess();
    m_keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    m_keyhaven->setProcessEnvironment(environment);
    m_keyhaven->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_keyhaven->setStandardInputFile(QProcess::nullDevice());
    // A crash that is asked for leaves no core file behind.
    m_keyhaven->setChildProcessModifier([] {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    });
    m_keyhaven->start();
    QVERIFY(m_keyhaven->waitForStarted());

    const std::optional<pid_t> agent = test::waitForAgentNamedIn(m_envFile);
    QVERIFY(agent);
    m_agent = *agent;
    m_agentProcess = posix::ProcessHandle(m_agent);
    QVERIFY(m_agentProcess.pidfd() >= 0);
    QVERIFY(QFileInfo(m_socket).exists());

    // The guards were started before the agent.
    const auto keyhaven = static_cast<pid_t>(m_keyhaven->processId());
    m_guards = childrenOf(keyhaven, "keyhaven-guard");
    QCOMPARE(m_guards.size(), 2);
    for (pid_t guard : m_guards) {
        m_guardProcesses.emplace_back(guard);
        QVERIFY(m_guardProcesses.back().pidfd() >= 0);
    }
}

std::optional<QProcessEnvironment> TestLifetime::startDisplayServer(const QString &kind)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"DISPLAY"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    m_displayServer = newProcess();
    m_displayServer->setStandardErrorFile(QProcess::nullDevice());
    if (kind == u"x11"_s) {
        // The display number comes on standard output once the server accepts connections.
        m_displayServer->start(u"Xvfb"_s,
                               {u"-displayfd"_s, u"1"_s, u"-nolisten"_s, u"tcp"_s, u"-noreset"_s});
        if (!m_displayServer->waitForStarted())
            return std::nullopt;
        while (!m_displayServer->canReadLine()) {
            if (!m_displayServer->waitForReadyRead(30000))
                return std::nullopt;
        }
        const QByteArray number = m_displayServer->readLine().trimmed();
        if (number.isEmpty())
            return std::nullopt;
        environment.insert(u"DISPLAY"_s, u":"_s + QString::fromLatin1(number));
        environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        return environment;
    }
    // A name of its own: a compositor killed earlier leaves its socket behind.
    const QString socketName = u"wayland-"_s + QFileInfo(m_dir->path()).fileName();
    const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + u"/"_s + socketName;
    m_displayServer->start(u"weston"_s,
                           {u"--backend=headless-backend.so"_s, u"--socket="_s + socketName,
                            u"--idle-time=0"_s, u"--no-config"_s,
                            u"--log="_s + m_dir->filePath(u"weston.log"_s)});
    if (!m_displayServer->waitForStarted() ||
        !test::waitUntil([&] { return QFileInfo::exists(socket); }))
        return std::nullopt;
    environment.insert(u"WAYLAND_DISPLAY"_s, socketName);
    environment.insert(u"QT_QPA_PLATFORM"_s, u"wayland"_s);
    return environment;
}

void TestLifetime::displayLossStopsAgent_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("serverSignal");
    QTest::addColumn<bool>("guardGoneFirst");
    QTest::newRow("X server ends") << u"x11"_s << SIGTERM << false;
    QTest::newRow("X server crashes") << u"x11"_s << SIGKILL << false;
    // The other guard, or the one that takes the killed one's place, does the work.
    QTest::newRow("X server crashes, a guard killed with it") << u"x11"_s << SIGKILL << true;
    // Qt ends the process from its Wayland event thread, with _exit(1).
    QTest::newRow("compositor crashes") << u"wayland"_s << SIGKILL << false;
    QTest::newRow("compositor crashes, a guard killed with it") << u"wayland"_s << SIGKILL << true;
}

void TestLifetime::displayLossStopsAgent()
{
    QFETCH(QString, kind);
    QFETCH(int, serverSignal);
    QFETCH(bool, guardGoneFirst);
    if (kind == u"wayland"_s && (QStandardPaths::findExecutable(u"weston"_s).isEmpty() ||
                                 !QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                                                    u"/platforms/libqwayland-generic.so"_s)))
        QSKIP("needs weston and Qt's Wayland plugin (scripts/deps installs them)");
    const std::optional<QProcessEnvironment> environment = startDisplayServer(kind);
    QVERIFY(environment);
    startKeyhaven(*environment);
    if (QTest::currentTestFailed())
        return;
    if (guardGoneFirst)
        QCOMPARE(m_guardProcesses.front().sendSignal(SIGKILL), 0);

    QVERIFY(test::signalProcess(m_displayServer->processId(), serverSignal));
    QVERIFY(m_keyhaven->waitForFinished(20000));
    QCOMPARE(m_keyhaven->exitStatus(), QProcess::NormalExit);
    QVERIFY(waitUntilGone(m_agentProcess.pidfd(), m_dir->path(), {m_envFile, m_socket},
                          CleanupTimeoutMs));
    QVERIFY(guardsEnded(CleanupTimeoutMs));
    QCOMPARE(sessionProcesses("ssh-agent"), QList<pid_t>());
}

void TestLifetime::deathStopsAgent_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("withAGuard"); // one guard is killed at the same instant
    QTest::newRow("SIGKILL") << SIGKILL << false;
    QTest::newRow("SIGSEGV") << SIGSEGV << false;
    QTest::newRow("SIGABRT") << SIGABRT << false;
    QTest::newRow("SIGKILL, with a guard") << SIGKILL << true;
}

void TestLifetime::deathStopsAgent()
{
    QFETCH(int, signal);
    QFETCH(bool, withAGuard);
    startKeyhaven(QProcessEnvironment::systemEnvironment());
    if (QTest::currentTestFailed())
        return;

    if (withAGuard)
        QCOMPARE(m_guardProcesses.front().sendSignal(SIGKILL), 0);
    QVERIFY(test::signalProcess(m_keyhaven->processId(), signal));
    QVERIFY(waitUntilGone(m_agentProcess.pidfd(), m_dir->path(), {m_envFile, m_socket},
                          CleanupTimeoutMs));
    QVERIFY(m_keyhaven->waitForFinished(20000));
    // Their work done, the guards are gone too.
    QVERIFY(guardsEnded(CleanupTimeoutMs));
    QCOMPARE(sessionProcesses("ssh-agent"), QList<pid_t>());
}

void TestLifetime::quitEndsGuard()
{
    startKeyhaven(QProcessEnvironment::systemEnvironment());
    if (QTest::currentTestFailed())
        return;

    m_keyhaven->terminate();
    QVERIFY(m_keyhaven->waitForFinished(20000));
    QCOMPARE(m_keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_keyhaven->exitCode(), 0);
    // Ended and reaped before Keyhaven exited: not even a zombie is left.
    for (pid_t guard : m_guards)
        QVERIFY(!test::processInfo(guard));
    QVERIFY(!QFileInfo::exists(m_envFile));
    QVERIFY(waitUntilGone(m_agentProcess.pidfd(), m_dir->path(), {m_socket}, CleanupTimeoutMs));
    QCOMPARE(sessionProcesses("keyhaven-guard"), QList<pid_t>());
    QCOMPARE(sessionProcesses("ssh-agent"), QList<pid_t>());
}

void TestLifetime::guardHoldsNothingOfTheSession()
{
    startKeyhaven(QProcessEnvironment::systemEnvironment());
    if (QTest::currentTestFailed())
        return;

    // Not the display or bus connection, not a terminal: its channel, the ledger it shares with
    // the other guard, the agent's pidfd, and the log shared with Keyhaven.
    const QString log = linkTarget(u"/proc/%1/fd/2"_s.arg(m_keyhaven->processId()));
    for (pid_t guard : m_guards) {
        const QString fds = u"/proc/%1/fd/"_s.arg(guard);
        QStringList held; // what each descriptor is, in the order of the descriptors
        QString pidfd;    // the descriptor of the pidfd
        const auto readHeld = [&] {
            held.clear();
            QStringList numbers =
                QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
            std::sort(numbers.begin(), numbers.end(),
                      [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
            for (const QString &fd : numbers) {
                held << linkTarget(fds + fd);
                if (held.last() == u"anon_inode:[pidfd]"_s)
                    pidfd = fd;
            }
            return held;
        };
        // The agent's pidfd arrives with a message the guard may not have read yet, and the
        // program's pidfd of the launch goes once it has.
        QVERIFY(test::waitUntil([&] {
            return readHeld().count(u"anon_inode:[pidfd]"_s) == 1 &&
                   QFile(u"/proc/%1/fdinfo/%2"_s.arg(guard).arg(pidfd)).open(QIODevice::ReadOnly);
        }));
        const QStringList kinds{u"/dev/null"_s,
                                u"/dev/null"_s,
                                log,
                                u"socket:"_s,
                                u"/memfd:keyhaven-guard-ledger"_s,
                                u"anon_inode:[pidfd]"_s};
        QVERIFY2(held.size() == kinds.size(), qPrintable(held.join(u", "_s)));
        for (qsizetype i = 0; i < held.size(); ++i)
            QVERIFY2(held.at(i).startsWith(kinds.at(i)), qPrintable(held.join(u", "_s)));
        QFile pidfdInfo(u"/proc/%1/fdinfo/%2"_s.arg(guard).arg(pidfd));
        QVERIFY(pidfdInfo.open(QIODevice::ReadOnly));
        QVERIFY(pidfdInfo.readAll().contains("Pid:\t" + QByteArray::number(m_agent) + '\n'));
        // A session of its own: a hang-up or Ctrl-C meant for Keyhaven's terminal does not reach
        // it.
        QCOMPARE(::getsid(guard), guard);
        QCOMPARE(QFile::symLinkTarget(u"/proc/%1/cwd"_s.arg(guard)), u"/"_s);
    }
}

void TestLifetime::guardDeathIsReplaced_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGKILL") << SIGKILL;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestLifetime::guardDeathIsReplaced()
{
    QFETCH(int, signal);
    startKeyhaven(QProcessEnvironment::systemEnvironment());
    if (QTest::currentTestFailed())
        return;

    const auto keyhaven = static_cast<pid_t>(m_keyhaven->processId());
    QCOMPARE(m_guardProcesses.front().sendSignal(signal), 0);
    // Keyhaven reaps it and starts another in its place at once.
    QList<pid_t> guards;
    QVERIFY(test::waitUntil([&] {
        guards = childrenOf(keyhaven, "keyhaven-guard");
        return guards.size() == 2 && !guards.contains(m_guards.first());
    }));
    QVERIFY(!test::processInfo(m_guards.first()));
    QVERIFY(guards.contains(m_guards.last()));
    QCOMPARE(m_keyhaven->state(), QProcess::Running);
    // A guard that ends leaves everything as it was.
    QVERIFY(!hasEnded(m_agentProcess.pidfd()));
    QVERIFY(QFileInfo::exists(m_envFile));
    QVERIFY(QFileInfo::exists(m_socket));

    // The new guard knows everything: with Keyhaven and the other guard killed together, it stops
    // the agent and removes the file.
    const pid_t newcomer = guards.first() == m_guards.last() ? guards.last() : guards.first();
    const posix::ProcessHandle newcomerProcess(newcomer);
    QCOMPARE(m_guardProcesses.back().sendSignal(SIGKILL), 0);
    QVERIFY(test::signalProcess(keyhaven, SIGKILL));
    QVERIFY(waitUntilGone(m_agentProcess.pidfd(), m_dir->path(), {m_envFile, m_socket},
                          CleanupTimeoutMs));
    QVERIFY(waitForEnd(newcomerProcess.pidfd(), CleanupTimeoutMs));
}

void TestLifetime::processAtAgentsOldIdIsNotSignalled()
{
    // Choosing the next process id is for a pid namespace of the test's own only.
    if (!test::inOwnPidNamespace())
        QSKIP("Runs in a pid namespace of its own: tst_lifetime_own_pids");
    startKeyhaven(QProcessEnvironment::systemEnvironment());
    if (QTest::currentTestFailed())
        return;

    // Keyhaven is held, so that it cannot start its agent again; the agent dies behind its back,
    // leaving its socket, and its id becomes free.
    QVERIFY(test::signalProcess(m_keyhaven->processId(), SIGSTOP));
    QCOMPARE(m_agentProcess.sendSignal(SIGKILL), 0);
    QVERIFY(waitForEnd(m_agentProcess.pidfd(), 20000));
    QVERIFY(test::waitUntil([this] { return !test::processInfo(m_agent); }));
    QVERIFY(QFileInfo::exists(m_socket));

    // Another process gets that id.
    QProcess *standIn = newProcess();
    standIn->setProgram(u"sleep"_s);
    standIn->setArguments({u"600"_s});
    QVERIFY(test::startWithPid(*standIn, m_agent));

    QVERIFY(test::signalProcess(m_keyhaven->processId(), SIGKILL));
    QVERIFY(guardsEnded(CleanupTimeoutMs));
    // The stand-in has the agent's old id.
    QVERIFY(test::processIsAlive(m_agent));
    // The dead agent's socket and the file are gone all the same.
    QVERIFY(!QFileInfo::exists(m_envFile));
    QVERIFY(!QFileInfo::exists(m_socket));
}

QTEST_GUILESS_MAIN(TestLifetime)
#include "tst_lifetime.moc"
