// The agent when things go wrong: a broken agent program (stand-in scripts), and an agent that
// was killed behind Keyhaven's back before the quit.

#include "agent/SSHAgent.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <unistd.h>

using keyhaven::agent::AgentErrorReceiver;
using keyhaven::agent::SSHAgent;
using keyhaven::platform::ErrorDelegate;
using namespace Qt::StringLiterals;

namespace {

class RecordingDelegate : public ErrorDelegate, public AgentErrorReceiver
{
public:
    void dispatchAgentError(const QString &message) override { messages.append(message); }
    QStringList messages;
};

constexpr qsizetype Megabyte = 1024 * 1024;
// What the garbage-printing stand-in prints: a nul, bytes that are not UTF-8, half a name.
constexpr char Garbage[] = "SSH_AUTH\0\x01\xff\xfe setenv ;;\n";

// The processes whose parent is this test.
QList<pid_t> childrenOfThisProcess()
{
    QList<pid_t> children;
    for (const keyhaven::test::ProcessInfo &process : keyhaven::test::allProcesses()) {
        if (process.parent == ::getpid())
            children << process.pid;
    }
    return children;
}

// Starts `process` so that it gets the id `wanted`: the kernel hands out the id after the last
// one given, and root may set that (ns_last_pid). False when this cannot be arranged here (not
// root, or other processes of the machine keep taking the id first).
bool startWithPid(QProcess &process, pid_t wanted)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        QFile last(u"/proc/sys/kernel/ns_last_pid"_s);
        if (!last.open(QIODevice::WriteOnly))
            return false;
        last.write(QByteArray::number(wanted - 1));
        last.close();
        process.start();
        if (!process.waitForStarted())
            return false;
        if (process.processId() == wanted)
            return true;
        process.kill();
        process.waitForFinished();
    }
    return false;
}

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

private:
    QString writeScript(const QString &name, const QByteArray &body);

    QTemporaryDir m_dir;
    QList<QProcess *> m_sentinels;
};

void TestAgentFaults::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestAgentFaults::cleanup()
{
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
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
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

    RecordingDelegate delegate;
    SSHAgent agent(std::nullopt, &delegate);
    agent.setAgentProgram(path);
    QVERIFY(!agent.launch());
    QVERIFY(!agent.isValid());
    QCOMPARE(agent.agentPID(), -1);
    QVERIFY(!agent.authSocket().has_value());
    // Nothing of the program is left: no child, not even a zombie.
    QCOMPARE(childrenOfThisProcess(), QList<pid_t>());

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
    QTest::addColumn<bool>("sameId");
    QTest::newRow("another process") << false;
    QTest::newRow("a process that took the agent's id") << true;
}

void TestAgentFaults::killedAgentIsReportedAndNothingElseSignalled()
{
    QFETCH(bool, sameId);
    RecordingDelegate delegate;
    SSHAgent agent(std::nullopt, &delegate);
    QVERIFY(agent.launch());
    const pid_t pid = agent.agentPID();
    QCOMPARE(::kill(pid, SIGKILL), 0);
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
        if (!startWithPid(*sentinel, pid))
            QSKIP("The agent's process id cannot be handed to another process here");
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
    QCOMPARE(::kill(sentinelPid, SIGTERM), 0);
    QCOMPARE(pendingSignals(sentinelPid) & signalBit(SIGTERM), signalBit(SIGTERM));
}

QTEST_GUILESS_MAIN(TestAgentFaults)
#include "tst_agentfaults.moc"
