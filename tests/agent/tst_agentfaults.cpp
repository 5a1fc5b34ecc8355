// The agent when things go wrong: a broken agent program (stand-in scripts), an agent that
// was killed behind Keyhaven's back before the quit, children that never finish, and an agent
// that will not end.

#include "AgentMessages.h"
#include "agent/SSHAgent.h"
#include "platform/TerminationSignals.h"
#include "support/FileSupport.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using keyhaven::agent::SSHAgent;
using keyhaven::platform::ErrorDelegate;
using keyhaven::platform::TerminationSignalWatcher;
using keyhaven::posix::ProcessHandle;
using keyhaven::test::MessageRecorder;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

constexpr qsizetype Megabyte = 1024 * 1024;
// What the garbage-printing stand-in prints: a nul, bytes that are not UTF-8, half a name.
constexpr char Garbage[] = "SSH_AUTH\0\x01\xff\xfe setenv ;;\n";

// The signals waiting for `pid` (its own and its thread group's), from /proc: a signal that the
// process blocks stays there, so a signal sent to it can be seen at once.
quint64 pendingSignals(pid_t pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return ~quint64(0);
    quint64 pending = 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:"))
            pending |= line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    return pending;
}

quint64 signalBit(int signal)
{
    return quint64(1) << (signal - 1);
}

// Plays the session manager at log-out: once a stand-in program has written its process id into
// a named pipe (so it runs, and the test's main thread is waiting for it), sends SIGTERM to this
// process. Should that wait not end within five seconds, it kills the stand-in itself, so that
// the test ends and reports instead of hanging.
class SignalOnceRunning
{
public:
    explicit SignalOnceRunning(const QString &fifo)
        : m_fd(::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~SignalOnceRunning() { waitEnded(); }
    SignalOnceRunning(const SignalOnceRunning &) = delete;
    SignalOnceRunning &operator=(const SignalOnceRunning &) = delete;

    // Called once the wait has returned: how long after the signal that was.
    std::chrono::milliseconds waitEnded()
    {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - m_signalledAt);
    }

    pid_t standIn = -1;
    // Taken while it runs: it is killed only through this, never by its id.
    ProcessHandle standInProcess;
    bool signalled = false;
    bool hadToKill = false;

private:
    void run()
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (m_fd < 0 || ::poll(&ready, 1, 30000) != 1)
            return;
        char text[32] = {};
        const ssize_t got = ::read(m_fd, text, sizeof text - 1);
        standIn = got > 0 ? static_cast<pid_t>(std::atoi(text)) : -1;
        if (standIn <= 0)
            return;
        standInProcess = ProcessHandle(standIn);
        m_signalledAt = std::chrono::steady_clock::now();
        signalled = keyhaven::test::signalProcess(::getpid(), SIGTERM);
        std::unique_lock lock(m_mutex);
        if (!m_wake.wait_for(lock, 5s, [this] { return m_ended; })) {
            hadToKill = true;
            standInProcess.sendSignal(SIGKILL);
        }
    }

    int m_fd = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_ended = false;
    std::chrono::steady_clock::time_point m_signalledAt;
};

} // namespace

class TestAgentFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void brokenAgentProgramGivesOneMessage_data();
    void brokenAgentProgramGivesOneMessage();
    void killedAgentIsReportedAndNothingElseSignalled_data();
    void killedAgentIsReportedAndNothingElseSignalled();
    void waitOnChildEndsAtTerminationSignal_data();
    void waitOnChildEndsAtTerminationSignal();
    void agentLaunchedAsTheSignalComesIsKnown();
    void childOverItsTimeLimitIsStoppedAndReported_data();
    void childOverItsTimeLimitIsStoppedAndReported();
    void agentThatIgnoresSIGTERMIsKilledAtTheStop_data();
    void agentThatIgnoresSIGTERMIsKilledAtTheStop();
    void stopRemovesLeftoverSocketAndNothingElse_data();
    void stopRemovesLeftoverSocketAndNothingElse();

private:
    QString writeScript(const QString &name, const QByteArray &body);
    // An agent launched with the real program, to add keys to; stopped at the test's end.
    SSHAgent *launchedAgent(ErrorDelegate *delegate);
    // An agent that runs `standIn`: a launched one as its ssh-add when `addingKey`, else an
    // unlaunched one as its agent program. Stopped at the test's end.
    SSHAgent *agentRunning(const QString &standIn, bool addingKey, ErrorDelegate *delegate);

    QTemporaryDir m_dir;
    QList<QProcess *> m_sentinels;
    // Processes that a test may have left running on failure, each taken while it ran.
    std::vector<ProcessHandle> m_strays;
    std::vector<std::unique_ptr<SSHAgent>> m_agents; // stopped at each test's end
};

void TestAgentFaults::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestAgentFaults::cleanup()
{
    for (const std::unique_ptr<SSHAgent> &agent : m_agents) {
        agent->shutdown();
        agent->waitUntilEnded(5s);
    }
    m_agents.clear();
    for (const ProcessHandle &stray : m_strays)
        stray.sendSignal(SIGKILL);
    m_strays.clear();
    keyhaven::test::runDeferredCalls();
    for (QProcess *sentinel : std::as_const(m_sentinels)) {
        sentinel->kill();
        sentinel->waitForFinished();
        delete sentinel;
    }
    m_sentinels.clear();
}

QString TestAgentFaults::writeScript(const QString &name, const QByteArray &body)
{
    return keyhaven::test::writeExecutable(m_dir.filePath(name), body);
}

SSHAgent *TestAgentFaults::launchedAgent(ErrorDelegate *delegate)
{
    const QString socket = m_dir.filePath(u"agent-%1.sock"_s.arg(m_agents.size()));
    auto agent = std::make_unique<SSHAgent>(socket, delegate);
    if (!agent->launch())
        return nullptr;
    m_agents.push_back(std::move(agent));
    return m_agents.back().get();
}

SSHAgent *TestAgentFaults::agentRunning(const QString &standIn, bool addingKey,
                                        ErrorDelegate *delegate)
{
    if (addingKey) {
        SSHAgent *agent = launchedAgent(delegate);
        if (agent != nullptr)
            agent->setAddProgram(standIn);
        return agent;
    }
    m_agents.push_back(std::make_unique<SSHAgent>(std::nullopt, delegate));
    m_agents.back()->setAgentProgram(standIn);
    return m_agents.back().get();
}

void TestAgentFaults::brokenAgentProgramGivesOneMessage_data()
{
    // The stand-in's file contents, and the one message expected, with %1 for the stand-in's
    // path ("Unable to run" rows: only the beginning, the rest is the system's reason).
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<QString>("message");

    const QString failed = u"Attempt to launch \"%1 -c\" failed with exit code %2:\n%3"_s;
    const QString unexpected = u"Unexpected output \"%2\" from command \"%1 -c\"."_s;
    // A megabyte is quoted by its first four kilobytes.
    const QString mega =
        QString(4096, u'x') + u"\n(%1 more characters not shown)"_s.arg(Megabyte - 4096);
    const QByteArray writeMega = "head -c 1048576 /dev/zero | tr '\\0' x";

    QTest::newRow("interpreter missing")
        << QByteArray("#!/nonexistent/interpreter\n") << u"Unable to run \"%1 -c\": "_s;
    QTest::newRow("exits 3 with a reason")
        << QByteArray("#!/bin/sh\necho 'no agent today' >&2\nexit 3\n")
        << failed.arg(u"%1"_s, u"3"_s, u"no agent today\n"_s);
    QTest::newRow("exits 1 saying nothing")
        << QByteArray("#!/bin/sh\nexit 1\n") << failed.arg(u"%1"_s, u"1"_s, QString());
    QTest::newRow("killed by a signal")
        << QByteArray("#!/bin/sh\necho dying >&2\nkill -KILL $$\n")
        << failed.arg(u"%1"_s, QString::number(SIGKILL), u"dying\n"_s);
    QTest::newRow("prints nothing")
        << QByteArray("#!/bin/sh\nexit 0\n") << unexpected.arg(u"%1"_s, QString());
    QTest::newRow("binary garbage")
        << QByteArray("#!/bin/sh\nprintf 'SSH_AUTH\\000\\001\\377\\376 setenv ;;\\n'\n")
        << unexpected.arg(u"%1"_s, QString::fromUtf8(Garbage, sizeof(Garbage) - 1));
    QTest::newRow("socket but no pid")
        << QByteArray("#!/bin/sh\necho 'setenv SSH_AUTH_SOCK /tmp/none;'\n")
        << unexpected.arg(u"%1"_s, u"setenv SSH_AUTH_SOCK /tmp/none;\n"_s);
    QTest::newRow("a megabyte of output")
        << QByteArray("#!/bin/sh\n" + writeMega + "\n") << unexpected.arg(u"%1"_s, mega);
    QTest::newRow("a megabyte of errors and exit 1")
        << QByteArray("#!/bin/sh\n" + writeMega + " >&2\nexit 1\n")
        << failed.arg(u"%1"_s, u"1"_s, mega);
    QTest::newRow("a megabyte on both streams at once")
        << QByteArray("#!/bin/sh\n" + writeMega + " >&2 &\n" + writeMega + "\nwait\n")
        << unexpected.arg(u"%1"_s, mega);
}

void TestAgentFaults::brokenAgentProgramGivesOneMessage()
{
    QFETCH(QByteArray, program);
    QFETCH(QString, message);
    const QString path =
        writeScript(u"agent-%1"_s.arg(QTest::currentDataTag()).replace(u' ', u'-'), program);
    QVERIFY(!path.isEmpty());
    const QString expected = QString(message).replace(u"%1"_s, path);

    MessageRecorder delegate;
    SSHAgent agent(std::nullopt, &delegate);
    agent.setAgentProgram(path);
    QVERIFY(!agent.launch());
    QVERIFY(!agent.isValid());
    QCOMPARE(agent.agentPID(), -1);
    QVERIFY(!agent.authSocket().has_value());
    // Nothing of the program is left: no child, not even a zombie.
    QCOMPARE(keyhaven::test::childrenOf(::getpid()), QList<pid_t>());

    agent.shutdown(); // nothing to stop, nothing more to say
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages.size(), 1);
    const QString &got = delegate.messages.first();
    if (expected.startsWith(u"Unable to run"_s)) {
        QVERIFY2(got.startsWith(expected) && got.size() > expected.size(), qPrintable(got));
    } else {
        // Compared by hand: QCOMPARE would print a megabyte on failure.
        QVERIFY2(got == expected,
                 qPrintable(u"got %1 characters: %2"_s.arg(got.size()).arg(got.left(200))));
    }
}

void TestAgentFaults::killedAgentIsReportedAndNothingElseSignalled_data()
{
    QTest::addColumn<bool>("sameId"); // a process took the agent's id
    QTest::newRow("another process") << false;
    QTest::newRow("a process that took the agent's id") << true;
}

void TestAgentFaults::killedAgentIsReportedAndNothingElseSignalled()
{
    QFETCH(bool, sameId);
    // Choosing the next process id is for a pid namespace of the test's own only.
    if (sameId && !keyhaven::test::inOwnPidNamespace())
        QSKIP("Runs in a pid namespace of its own: tst_agentfaults_own_pids");
    MessageRecorder delegate;
    SSHAgent agent(std::nullopt, &delegate);
    QVERIFY(agent.launch());
    const pid_t pid = agent.agentPID();
    QCOMPARE(agent.agentProcess().sendSignal(SIGKILL), 0);
    // Gone and reaped (by the session's reaper): its id is free for anyone.
    QVERIFY(keyhaven::test::waitUntil([&] { return !QFileInfo::exists(u"/proc/%1"_s.arg(pid)); }));

    // A live process at hand when the quit comes. It blocks SIGTERM, so that a SIGTERM sent to
    // it would stay pending, where it can be seen.
    auto *sentinel = new QProcess;
    m_sentinels << sentinel;
    sentinel->setProgram(u"/bin/sleep"_s);
    sentinel->setArguments({u"600"_s});
    sentinel->setChildProcessModifier([] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
    });
    if (sameId) {
        QVERIFY(keyhaven::test::startWithPid(*sentinel, pid));
    } else {
        sentinel->start();
        QVERIFY(sentinel->waitForStarted());
    }

    agent.shutdown();
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(
        delegate.messages,
        QStringList{
            u"Unable to terminate ssh-agent process with ID %1 (%2: %3)."_s.arg(pid).arg(ESRCH).arg(
                QString::fromLocal8Bit(strerror(ESRCH)))});
    const auto sentinelPid = static_cast<pid_t>(sentinel->processId());
    QVERIFY(keyhaven::test::processIsAlive(sentinelPid));
    QCOMPARE(pendingSignals(sentinelPid), quint64(0));

    // The probe sees a SIGTERM that does reach it.
    QVERIFY(keyhaven::test::signalProcess(sentinelPid, SIGTERM));
    QCOMPARE(pendingSignals(sentinelPid) & signalBit(SIGTERM), signalBit(SIGTERM));
}

void TestAgentFaults::waitOnChildEndsAtTerminationSignal_data()
{
    QTest::addColumn<bool>("addingKey"); // else launching the agent
    QTest::newRow("agent program") << false;
    QTest::newRow("ssh-add") << true;
}

void TestAgentFaults::waitOnChildEndsAtTerminationSignal()
{
    QFETCH(bool, addingKey);
    const QString fifo = m_dir.filePath(u"running-%1"_s.arg(QTest::currentDataTag()));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Says that it runs, then never finishes, as a child reading a named pipe or a network
    // file system that does not answer.
    const QString standIn = writeScript(u"stuck-%1"_s.arg(addingKey),
                                        "#!/bin/sh\necho $$ > '" + QFile::encodeName(fifo) +
                                            "'\nexec /bin/sleep 1000\n");

    MessageRecorder delegate;
    SSHAgent *agent = agentRunning(standIn, addingKey, &delegate);
    QVERIFY(agent);

    QList<int> handedOn;
    TerminationSignalWatcher watcher([&handedOn](int signal) { handedOn << signal; });
    QVERIFY(watcher.isActive());
    bool result = true;
    {
        SignalOnceRunning sessionManager(fifo);
        result = addingKey ? agent->addKey(u"/k/a"_s, u"p"_s) : agent->launch();
        const std::chrono::milliseconds afterSignal = sessionManager.waitEnded();
        QVERIFY(sessionManager.signalled);
        m_strays.push_back(std::move(sessionManager.standInProcess));
        QVERIFY2(!sessionManager.hadToKill, "the wait went on after the termination signal");
        QVERIFY2(afterSignal < 1s, qPrintable(u"%1 ms"_s.arg(afterSignal.count())));
        // Killed and reaped: not even a zombie is left.
        QVERIFY(!keyhaven::test::processInfo(sessionManager.standIn));
    }
    QVERIFY(!result);
    QCOMPARE(keyhaven::test::childrenOf(::getpid()), QList<pid_t>());
    if (!addingKey)
        QVERIFY(!agent->isValid());

    // A quit is no failure to report; the signal is still there for the application to take.
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
    QCOMPARE(handedOn, QList<int>{SIGTERM});
}

void TestAgentFaults::agentLaunchedAsTheSignalComesIsKnown()
{
    const QString fifo = m_dir.filePath(u"launched"_s);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString socket = m_dir.filePath(u"late.sock"_s);
    // The real agent program, whose agent is running by the time the signal comes; its variables
    // are printed a moment after, as a loaded machine can hold the program between the two.
    const QString standIn =
        writeScript(u"late-variables"_s,
                    "#!/bin/sh\nout=$(/usr/bin/ssh-agent \"$@\") || exit $?\necho $$ > '" +
                        QFile::encodeName(fifo) + "'\n/bin/sleep 0.1\nprintf '%s\\n' \"$out\"\n");

    MessageRecorder delegate;
    // Goes before its delegate; an agent left running by a failure is stopped as a stray.
    SSHAgent agent(socket, &delegate);
    agent.setAgentProgram(standIn);
    // Whatever serves the socket goes with the test, also when a check fails.
    const auto stopAgent = qScopeGuard([&] { keyhaven::test::stopAgentsServing(socket); });
    QList<int> handedOn;
    TerminationSignalWatcher watcher([&handedOn](int signal) { handedOn << signal; });
    QVERIFY(watcher.isActive());
    bool launched = false;
    {
        SignalOnceRunning sessionManager(fifo);
        launched = agent.launch();
        const std::chrono::milliseconds afterSignal = sessionManager.waitEnded();
        m_strays.push_back(std::move(sessionManager.standInProcess));
        QVERIFY(sessionManager.signalled);
        QVERIFY2(afterSignal < 1s, qPrintable(u"%1 ms"_s.arg(afterSignal.count())));
    }
    // Killing the program then would have left its agent running, known to no one: it is known,
    // and the quit that follows stops it.
    QVERIFY(launched);
    QVERIFY(agent.isValid());
    QCOMPARE(agent.authSocket(), std::optional<QString>(socket));
    const std::optional<keyhaven::test::ProcessInfo> running =
        keyhaven::test::processInfo(agent.agentPID());
    QVERIFY(running && running->command == "ssh-agent");
    agent.shutdown();
    QVERIFY(agent.waitUntilEnded(5s));
    QVERIFY(keyhaven::test::waitUntil([&] { return !QFileInfo::exists(socket); }));

    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
    QCOMPARE(handedOn, QList<int>{SIGTERM});
}

void TestAgentFaults::childOverItsTimeLimitIsStoppedAndReported_data()
{
    QTest::addColumn<bool>("addingKey");  // else launching the agent
    QTest::addColumn<QString>("message"); // %1: the stand-in's path
    QTest::newRow("agent program")
        << false
        << u"Attempt to launch \"%1 -c\" failed: it did not finish within 200 milliseconds and was "
           "stopped."_s;
    QTest::newRow("ssh-add") << true
                             << u"Attempt to add key \"/k/a\" using ssh-add failed: it did not "
                                "finish within 200 milliseconds and was stopped."_s;
}

void TestAgentFaults::childOverItsTimeLimitIsStoppedAndReported()
{
    QFETCH(bool, addingKey);
    QFETCH(QString, message);
    const QString pidFile = m_dir.filePath(u"helper-%1"_s.arg(addingKey));
    // It also starts a helper of its own, which holds its output open.
    const QString standIn = writeScript(
        u"slow-%1"_s.arg(addingKey), "#!/bin/sh\n/bin/sleep 1000 &\necho $! > '" +
                                         QFile::encodeName(pidFile) + "'\nexec /bin/sleep 1000\n");

    MessageRecorder delegate;
    SSHAgent *agent = agentRunning(standIn, addingKey, &delegate);
    QVERIFY(agent);
    agent->setAddTimeLimit(200ms);
    agent->setLaunchTimeLimit(200ms);
    const bool result = addingKey ? agent->addKey(u"/k/a"_s, u"p"_s) : agent->launch();
    const auto helper = static_cast<pid_t>(keyhaven::test::readFile(pidFile).trimmed().toInt());
    QVERIFY(helper > 0);
    m_strays.emplace_back(helper);
    QVERIFY(!result);
    QCOMPARE(keyhaven::test::childrenOf(::getpid()), QList<pid_t>());
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList{QString(message).replace(u"%1"_s, standIn)});
    // ssh-add runs in a session of its own, and goes with everything it started; the agent
    // program does not (it shares Keyhaven's process group), so its helper is left to the test.
    if (addingKey)
        QVERIFY(keyhaven::test::waitUntil([&] { return !keyhaven::test::processIsAlive(helper); }));
}

void TestAgentFaults::agentThatIgnoresSIGTERMIsKilledAtTheStop_data()
{
    QTest::addColumn<bool>("quitting"); // a termination signal comes during the wait
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<QString>("limitText"); // as the message says it
    QTest::newRow("time limit") << false << 200 << u"200 milliseconds"_s;
    QTest::newRow("time limit of a second") << false << 1000 << u"1 second"_s;
    QTest::newRow("termination signal") << true << 60000 << QString();
}

void TestAgentFaults::agentThatIgnoresSIGTERMIsKilledAtTheStop()
{
    QFETCH(bool, quitting);
    QFETCH(int, limitMs);
    QFETCH(QString, limitText);
    // The "agent" ignores SIGTERM from its start, as the disposition is inherited.
    const QString program = writeScript(
        u"deaf-agent"_s, "#!/bin/sh\ntrap '' TERM\n/bin/sleep 1000 </dev/null >/dev/null 2>&1 &\n"
                         "echo \"setenv SSH_AUTH_SOCK /nonexistent/sock; setenv SSH_AGENT_PID "
                         "$!;\"\n");
    MessageRecorder delegate;
    SSHAgent agent(std::nullopt, &delegate);
    agent.setAgentProgram(program);
    QVERIFY(agent.launch());
    const pid_t pid = agent.agentPID();
    m_strays.emplace_back(pid);

    QList<int> handedOn;
    TerminationSignalWatcher watcher([&handedOn](int signal) { handedOn << signal; });
    agent.shutdown();
    if (quitting)
        QVERIFY(keyhaven::test::signalProcess(::getpid(), SIGTERM));
    const auto start = std::chrono::steady_clock::now();
    QVERIFY(agent.waitUntilEnded(std::chrono::milliseconds(limitMs)));
    // A termination signal cuts the wait short.
    QVERIFY(std::chrono::steady_clock::now() - start <
            (quitting ? 1s : std::chrono::milliseconds(limitMs) + 1s));
    QVERIFY(!keyhaven::test::processIsAlive(pid));

    QVERIFY(keyhaven::test::runDeferredCalls());
    if (quitting) {
        QCOMPARE(delegate.messages, QStringList());
        QCOMPARE(handedOn, QList<int>{SIGTERM});
    } else {
        QCOMPARE(delegate.messages,
                 QStringList{
                     u"ssh-agent process with ID %1 did not end within %2 of the "
                     "termination signal and was killed."_s.arg(QString::number(pid), limitText)});
    }
}

void TestAgentFaults::stopRemovesLeftoverSocketAndNothingElse_data()
{
    QTest::addColumn<bool>("requested"); // else the agent chose its socket path
    QTest::addColumn<QString>("change"); // what happens at the path after the agent died
    QTest::addColumn<bool>("socketRemoved");
    QTest::addColumn<bool>("folderRemoved");

    QTest::newRow("requested path") << true << QString() << true << false;
    // The folder is the user's, even when the socket was all it held.
    QTest::newRow("requested path, alone in its folder")
        << true << u"own folder"_s << true << false;
    QTest::newRow("agent's own path and folder") << false << QString() << true << true;
    QTest::newRow("agent's folder holds more") << false << u"extra file"_s << true << false;
    QTest::newRow("a file replaced the socket") << true << u"file"_s << false << false;
    QTest::newRow("a link to a socket replaced it") << true << u"link"_s << false << false;
    QTest::newRow("a link in the agent's folder") << false << u"link"_s << false << false;
}

void TestAgentFaults::stopRemovesLeftoverSocketAndNothingElse()
{
    QFETCH(bool, requested);
    QFETCH(QString, change);
    QFETCH(bool, socketRemoved);
    QFETCH(bool, folderRemoved);

    MessageRecorder delegate;
    static int round = 0;
    ++round;
    std::optional<QString> request;
    if (requested && change == u"own folder"_s) {
        QVERIFY(QDir(m_dir.path()).mkdir(u"alone-%1"_s.arg(round)));
        request = m_dir.filePath(u"alone-%1/agent.sock"_s.arg(round));
    } else if (requested) {
        request = m_dir.filePath(u"leftover-%1.sock"_s.arg(round));
    }
    SSHAgent agent(request, &delegate);
    QVERIFY(agent.launch());
    const pid_t pid = agent.agentPID();
    const QString socket = agent.authSocket().value();
    const QString folder = QFileInfo(socket).path();
    // Killed before it could remove its socket, as when SIGTERM comes before its handler is set.
    QCOMPARE(agent.agentProcess().sendSignal(SIGKILL), 0);
    // Reaped too: a zombie still takes the stop's signal, and nothing would be reported.
    QVERIFY(keyhaven::test::waitUntil([&] { return !keyhaven::test::processInfo(pid); }));
    QVERIFY(QFileInfo(socket).exists());

    const QString moved = m_dir.filePath(u"moved-%1.sock"_s.arg(round));
    if (change == u"extra file"_s) {
        QFile extra(folder + u"/extra"_s);
        QVERIFY(extra.open(QIODevice::WriteOnly));
    } else if (change == u"file"_s) {
        QVERIFY(QFile::remove(socket));
        QFile file(socket);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (change == u"link"_s) {
        QVERIFY(QFile::rename(socket, moved));
        QVERIFY(QFile::link(moved, socket));
    }
    const QFileInfo before(socket);

    agent.shutdown();
    QVERIFY(agent.waitUntilEnded(1s));
    QCOMPARE(!QFileInfo::exists(socket) && !QFileInfo(socket).isSymLink(), socketRemoved);
    QCOMPARE(!QFileInfo::exists(folder), folderRemoved);
    if (!socketRemoved) {
        QCOMPARE(QFileInfo(socket).isSymLink(), before.isSymLink());
        if (change == u"link"_s)
            QVERIFY(QFileInfo::exists(moved));
    }
    if (!requested && !folderRemoved)
        QVERIFY(QDir(folder).removeRecursively());
    QFile::remove(moved);

    // The agent was gone before the stop: that is reported, and nothing else.
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages.size(), 1);
    QVERIFY2(delegate.messages.first().startsWith(u"Unable to terminate"_s),
             qPrintable(delegate.messages.first()));
}

QTEST_GUILESS_MAIN(TestAgentFaults)
#include "tst_agentfaults.moc"
