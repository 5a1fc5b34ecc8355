/*
 * Tests SSHAgent and its output parser: parseAgentOutput and isCutFormOf are checked against
 * tables of text, then real ssh-agent processes are launched, probed over their socket and
 * stopped. The agent hands its messages to the delegate through deferred calls, so each test runs
 * runDeferredCalls before it looks at what MessageRecorder holds. Agents that a test records in
 * m_launched are stopped by cleanup, which first runs pending deferred calls and then sends
 * SIGTERM to each handle and waits on its pidfd.
 */
#include "AgentMessages.h"
#include "agent/AgentOutput.h"
#include "agent/SSHAgent.h"
#include "platform/DeferredDelivery.h"
#include "support/FileSupport.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>

using keyhaven::agent::isCutFormOf;
using keyhaven::agent::parseAgentOutput;
using keyhaven::agent::SSHAgent;
using keyhaven::test::DeafDelegate;
using keyhaven::test::MessageRecorder;

class TestSSHAgent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void parsesOutput_data();
    void parsesOutput();

    void cutFormOfRequestedPath_data();
    void cutFormOfRequestedPath();

    void launchesWithoutSocketPath();
    void launchesOnRequestedPathWithSpace_data();
    void launchesOnRequestedPathWithSpace();
    void failedLaunchReportsExitCodeAndErrorText();
    void missingProgramFailsWithOneMessage_data();
    void missingProgramFailsWithOneMessage();
    void unexpectedOutputQuotesWholeOutput();
    void shutdownStopsAgentAndKeepsFields();
    void shutdownOfGoneAgentReports();
    void shutdownOfUnlaunchedAgentDoesNothing();
    void messageOutlivesTheAgent();
    void delegateThatCannotReceiveGetsNothing_data();
    void delegateThatCannotReceiveGetsNothing();
    void describesItself();

private:
    // Temporary folder shared by all tests for sockets, scripts and plain files; initTestCase
    // fails the whole run if it could not be made.
    QTemporaryDir m_dir;
    // The agents launched, each taken while it ran: stopped through these, never by their ids,
    // which may belong to other processes once the agents have gone.
    std::vector<keyhaven::posix::ProcessHandle> m_launched;
};

void TestSSHAgent::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestSSHAgent::cleanup()
{
    // Emptying the main queue first keeps calls left by a failed test from reaching the next one,
    // where delegateThatCannotReceiveGetsNothing would see them as pending.
    keyhaven::test::runDeferredCalls();
    for (const keyhaven::posix::ProcessHandle &agent : m_launched) {
        agent.sendSignal(SIGTERM);
        // Waits up to 10000 on the process's pidfd, so a test cannot end with an agent still
        // running on its socket.
        QVERIFY(keyhaven::test::waitForEnd(agent.pidfd(), 10000));
    }
    m_launched.clear();
}

void TestSSHAgent::parsesOutput_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("socket"); // "<none>" when no path was kept
    QTest::addColumn<int>("pid");

    // Marker for an absent socket, matched by the value_or in parsesOutput.
    const QString none = QStringLiteral("<none>");
    QTest::newRow("c-shell output")
        << QStringLiteral(
               "setenv SSH_AUTH_SOCK /tmp/agent-example/agent.501;\nsetenv SSH_AGENT_PID 502;\n"
               "echo Agent pid 502;\n")
        << true << QStringLiteral("/tmp/agent-example/agent.501") << 502;
    QTest::newRow("small letters")
        << QStringLiteral("setenv ssh_auth_sock /tmp/s;\nsetenv ssh_agent_pid 7;\n") << true
        << QStringLiteral("/tmp/s") << 7;
    // The path is read as one token and stops at the first blank, so "/tmp/my dir/agent.5" yields
    // only "/tmp/my".
    QTest::newRow("path with a space is cut there")
        << QStringLiteral("setenv SSH_AUTH_SOCK /tmp/my dir/agent.5;\nsetenv SSH_AGENT_PID 6;\n")
        << true << QStringLiteral("/tmp/my") << 6;
    // Tabs and carriage returns count as separators, a leading plus sign is accepted, and the
    // final semicolon may be missing.
    QTest::newRow("tab and carriage returns")
        << QStringLiteral("setenv\tSSH_AUTH_SOCK\t/tmp/t;\r\nsetenv\tSSH_AGENT_PID\t+42\r\n")
        << true << QStringLiteral("/tmp/t") << 42;
    // Only the c-shell setenv form is read; the Bourne form yields neither value.
    QTest::newRow("bourne-shell form")
        << QStringLiteral("SSH_AUTH_SOCK=/tmp/b; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=9; export "
                          "SSH_AGENT_PID;\n")
        << false << none << -1;
    QTest::newRow("empty") << QString() << false << none << -1;
    QTest::newRow("only separators") << QStringLiteral(" ;\n\t") << false << none << -1;
    QTest::newRow("no socket name")
        << QStringLiteral("setenv SSH_AGENT_PID 5;\n") << false << none << -1;
    // A name followed only by a separator gives no path, not an empty one.
    QTest::newRow("name then nothing")
        << QStringLiteral("setenv SSH_AUTH_SOCK ;\n ") << false << none << -1;
    // The path is kept even when the pid is missing; isComplete needs both.
    QTest::newRow("no pid after path") << QStringLiteral("setenv SSH_AUTH_SOCK /tmp/p;\n") << false
                                       << QStringLiteral("/tmp/p") << -1;
    // The pid name counts only after its own setenv.
    QTest::newRow("pid name right after path")
        << QStringLiteral("setenv SSH_AUTH_SOCK /tmp/p; SSH_AGENT_PID 5;\n") << false
        << QStringLiteral("/tmp/p") << -1;
    // "SSH_AGENT_PID=5" is one token, so it does not match the name.
    QTest::newRow("pid name then equals sign")
        << QStringLiteral("setenv SSH_AUTH_SOCK /tmp/p;\nsetenv SSH_AGENT_PID=5;\n") << false
        << QStringLiteral("/tmp/p") << -1;
    // Numbers that name no agent: signalling them would reach the process group, every process
    // of the user, or nothing real.
    QTest::newRow("pid zero") << QStringLiteral(
                                     "setenv SSH_AUTH_SOCK /tmp/p;\nsetenv SSH_AGENT_PID 0;\n")
                              << false << QStringLiteral("/tmp/p") << -1;
    QTest::newRow("pid -1") << QStringLiteral(
                                   "setenv SSH_AUTH_SOCK /tmp/p;\nsetenv SSH_AGENT_PID -1;\n")
                            << false << QStringLiteral("/tmp/p") << -1;
    // 2147483648 does not fit a qint32 and is rejected rather than wrapped.
    QTest::newRow("pid beyond 32 bits")
        << QStringLiteral("setenv SSH_AUTH_SOCK /tmp/p;\nsetenv SSH_AGENT_PID 2147483648;\n")
        << false << QStringLiteral("/tmp/p") << -1;
    // The largest accepted value.
    QTest::newRow("pid at 32-bit limit")
        << QStringLiteral("setenv SSH_AUTH_SOCK /tmp/p;\nsetenv SSH_AGENT_PID 2147483647;\n")
        << true << QStringLiteral("/tmp/p") << 2147483647;
    QTest::newRow("pid of 30 digits")
        << QStringLiteral("setenv SSH_AUTH_SOCK /tmp/p;\nsetenv SSH_AGENT_PID "
                          "123456789012345678901234567890;\n")
        << false << QStringLiteral("/tmp/p") << -1;
}

void TestSSHAgent::parsesOutput()
{
    QFETCH(QString, output);
    QFETCH(bool, complete);
    QFETCH(QString, socket);
    QFETCH(int, pid);

    // Both fields are optionals; value_or maps an absent one to the row's marker so each row
    // compares plainly.
    const auto parsed = parseAgentOutput(output);
    QCOMPARE(parsed.isComplete(), complete);
    QCOMPARE(parsed.authSocket.value_or(QStringLiteral("<none>")), socket);
    QCOMPARE(parsed.agentPID.value_or(-1), pid);
}

void TestSSHAgent::cutFormOfRequestedPath_data()
{
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("requested");
    QTest::addColumn<bool>("cut");

    // isCutFormOf is true when read equals requested up to a point where requested goes on with a
    // blank, tab, semicolon or line feed, that is, when read is what the parser makes of that
    // path.
    QTest::newRow("cut at a blank")
        << QStringLiteral("/tmp/my") << QStringLiteral("/tmp/my dir/a.5") << true;
    QTest::newRow("cut at a tab") << QStringLiteral("/tmp/a") << QStringLiteral("/tmp/a\tb")
                                  << true;
    QTest::newRow("cut at a semicolon")
        << QStringLiteral("/tmp/a") << QStringLiteral("/tmp/a;b") << true;
    QTest::newRow("cut at a line feed")
        << QStringLiteral("/tmp/a") << QStringLiteral("/tmp/a\nb") << true;
    QTest::newRow("trailing blank")
        << QStringLiteral("/tmp/a") << QStringLiteral("/tmp/a ") << true;
    // Blanks before the requested path are passed over before the comparison, so "  a b" cuts to
    // "a".
    QTest::newRow("leading blanks passed over")
        << QStringLiteral("a") << QStringLiteral("  a b") << true;
    // An identical path is not a cut form.
    QTest::newRow("the same path")
        << QStringLiteral("/tmp/a b") << QStringLiteral("/tmp/a b") << false;
    // The match must end at a separator; "/tmp/my" against "/tmp/mydir" ends inside a name.
    QTest::newRow("prefix that ends inside a name")
        << QStringLiteral("/tmp/my") << QStringLiteral("/tmp/mydir") << false;
    QTest::newRow("another path") << QStringLiteral("/tmp/other") << QStringLiteral("/tmp/my dir")
                                  << false;
    QTest::newRow("longer than the request")
        << QStringLiteral("/tmp/my dir") << QStringLiteral("/tmp/my") << false;
    // An empty read never counts, even when requested starts with a blank.
    QTest::newRow("nothing read") << QString() << QStringLiteral(" /tmp/a") << false;
}

void TestSSHAgent::cutFormOfRequestedPath()
{
    QFETCH(QString, read);
    QFETCH(QString, requested);
    QFETCH(bool, cut);
    QCOMPARE(isCutFormOf(read, requested), cut);
}

void TestSSHAgent::launchesWithoutSocketPath()
{
    MessageRecorder delegate;
    // With no socket path the agent picks its own, which launch reads back from the agent's
    // output.
    SSHAgent agent(std::nullopt, &delegate);
    QVERIFY(!agent.isValid());
    QVERIFY(agent.launch());
    // Recorded before the checks that follow, so cleanup stops the agent even when one of them
    // fails.
    m_launched.emplace_back(agent.agentPID());
    QVERIFY(agent.isValid());
    QVERIFY(keyhaven::test::processIsAlive(agent.agentPID()));
    // value() throws if launch left no socket, which would also fail the test.
    QVERIFY(QFileInfo(agent.authSocket().value()).exists());

    // The agent answers on the socket it reported, and holds no keys yet.
    QCOMPARE(keyhaven::test::agentKeyComments(*agent.authSocket()), QStringList());
    agent.shutdown();
    QVERIFY(keyhaven::test::runDeferredCalls());
    QVERIFY(delegate.messages.isEmpty());
}

void TestSSHAgent::launchesOnRequestedPathWithSpace_data()
{
    QTest::addColumn<QString>("name"); // below the test's folder
    QTest::newRow("blank") << QStringLiteral("with space/agent sock");
    QTest::newRow("two blanks in a row") << QStringLiteral("John  Doe/sock");
    QTest::newRow("tab") << QStringLiteral("tab\there");
    QTest::newRow("semicolon") << QStringLiteral("semi;colon");
    QTest::newRow("trailing blank") << QStringLiteral("sock ");
}

// Paths containing separators are where the parsed socket differs from the requested one.
void TestSSHAgent::launchesOnRequestedPathWithSpace()
{
    QFETCH(QString, name);
    const QString socket = m_dir.filePath(name);
    // Creates the parent folders for names that contain a slash.
    QVERIFY(QDir().mkpath(QFileInfo(socket).path()));
    MessageRecorder delegate;
    SSHAgent agent(socket, &delegate);
    QVERIFY(agent.launch());
    m_launched.emplace_back(agent.agentPID());
    QVERIFY(QFileInfo(socket).exists());
    // The reader stops at the first blank of what the agent printed; the agent listens on the
    // whole path that it was given, and that is the one kept.
    QCOMPARE(agent.authSocket().value(), socket);
    QCOMPARE(keyhaven::test::agentKeyComments(socket), QStringList());
    agent.shutdown();
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages, QStringList());
}

// A socket in a folder that does not exist makes ssh-agent exit with code 1.
void TestSSHAgent::failedLaunchReportsExitCodeAndErrorText()
{
    MessageRecorder delegate;
    const QString socket = m_dir.filePath(QStringLiteral("no such dir/sock"));
    SSHAgent agent(socket, &delegate);
    QVERIFY(!agent.launch());
    QVERIFY(!agent.isValid());
    QCOMPARE(agent.agentPID(), -1);
    QVERIFY(!agent.authSocket().has_value());
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages.size(), 1);
    // The message quotes the full command line with -c and -a, then the exit code, then the
    // agent's own error text.
    const QString prefix =
        QStringLiteral(
            "Attempt to launch \"/usr/bin/ssh-agent -c -a %1\" failed with exit code 1:\n")
            .arg(socket);
    QVERIFY2(delegate.messages.first().startsWith(prefix), qPrintable(delegate.messages.first()));
    QVERIFY(delegate.messages.first().size() > prefix.size()); // the agent's own reason follows

    agent.shutdown(); // nothing to stop, nothing to say
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages.size(), 1);
}

// Both a missing file and a file without execute permission must fail to start, not fail with an
// exit code.
void TestSSHAgent::missingProgramFailsWithOneMessage_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("missing") << m_dir.filePath(QStringLiteral("absent-agent"));
    QTest::newRow("not executable") << m_dir.filePath(QStringLiteral("plain-file"));
}

void TestSSHAgent::missingProgramFailsWithOneMessage()
{
    QFETCH(QString, program);
    // Written for every row; only the "not executable" row runs it, since absent-agent is never
    // made.
    QVERIFY(keyhaven::test::writeFile(m_dir.filePath(QStringLiteral("plain-file")), {}));

    MessageRecorder delegate;
    SSHAgent agent(std::nullopt, &delegate);
    agent.setAgentProgram(program);
    QVERIFY(!agent.launch());
    QVERIFY(!agent.isValid());
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages.size(), 1);
    QVERIFY2(delegate.messages.first().startsWith(
                 QStringLiteral("Unable to run \"%1 -c\": ").arg(program)),
             qPrintable(delegate.messages.first()));
}

// A script stands in for the agent and prints the Bourne form, which the parser rejects.
void TestSSHAgent::unexpectedOutputQuotesWholeOutput()
{
    const QByteArray output =
        "SSH_AUTH_SOCK=/tmp/x; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=12; export SSH_AGENT_PID;\n";
    const QString program =
        keyhaven::test::writeExecutable(m_dir.filePath(QStringLiteral("bourne-agent")),
                                        "#!/bin/sh\nprintf '%s' '" + output + "'\n");
    QVERIFY(!program.isEmpty());
    MessageRecorder delegate;
    SSHAgent agent(std::nullopt, &delegate);
    agent.setAgentProgram(program);
    QVERIFY(!agent.launch());
    QVERIFY(!agent.authSocket().has_value());
    QVERIFY(keyhaven::test::runDeferredCalls());
    // The whole output, newlines included, is quoted in one message.
    QCOMPARE(delegate.messages,
             QStringList{QStringLiteral("Unexpected output \"%1\" from command \"%2 -c\".")
                             .arg(QString::fromLatin1(output), program)});
}

// After shutdown the fields stay as they were: isValid stays true and agentPID keeps the old
// number.
void TestSSHAgent::shutdownStopsAgentAndKeepsFields()
{
    MessageRecorder delegate;
    SSHAgent agent(std::nullopt, &delegate);
    QVERIFY(agent.launch());
    const qint32 pid = agent.agentPID();
    m_launched.emplace_back(pid);
    agent.shutdown();
    // QTRY_VERIFY polls, since the agent ends some time after its signal.
    QTRY_VERIFY(!keyhaven::test::processIsAlive(pid));
    QVERIFY(agent.isValid());
    QCOMPARE(agent.agentPID(), pid);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QVERIFY(delegate.messages.isEmpty());
}

// Not recorded in m_launched, since the test kills the agent itself.
void TestSSHAgent::shutdownOfGoneAgentReports()
{
    MessageRecorder delegate;
    SSHAgent agent(std::nullopt, &delegate);
    QVERIFY(agent.launch());
    const qint32 pid = agent.agentPID();
    // The signal goes through the agent's own process handle, not through its number.
    QCOMPARE(agent.agentProcess().sendSignal(SIGKILL), 0);
    // Gone for good: reaped, so that nothing with its id could be mistaken for it.
    QTRY_VERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    // The SIGTERM from shutdown then fails with ESRCH, which is reported with its number and text.
    agent.shutdown();
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(
        delegate.messages,
        QStringList{QStringLiteral("Unable to terminate ssh-agent process with ID %1 (%2: %3).")
                        .arg(pid)
                        .arg(ESRCH)
                        .arg(QString::fromLocal8Bit(strerror(ESRCH)))});
    QVERIFY(agent.isValid());
}

// An agent that was never launched has nothing to signal and reports nothing.
void TestSSHAgent::shutdownOfUnlaunchedAgentDoesNothing()
{
    MessageRecorder delegate;
    SSHAgent agent(QStringLiteral("/nonexistent/sock"), &delegate);
    agent.shutdown();
    QVERIFY(keyhaven::test::runDeferredCalls());
    QVERIFY(delegate.messages.isEmpty());
}

// Messages are deferred, so delivery must not depend on the agent object still existing.
void TestSSHAgent::messageOutlivesTheAgent()
{
    MessageRecorder delegate;
    {
        SSHAgent agent(m_dir.filePath(QStringLiteral("missing/sock")), &delegate);
        QVERIFY(!agent.launch());
        QVERIFY(delegate.messages.isEmpty()); // not while the launch's caller still runs
    }
    // The agent object is gone; its message still arrives.
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(delegate.messages.size(), 1);
}

void TestSSHAgent::delegateThatCannotReceiveGetsNothing_data()
{
    QTest::addColumn<bool>("withDelegate");
    QTest::newRow("no delegate") << false;
    QTest::newRow("delegate without agent receiver") << true;
}

// With no delegate, or one that cannot take agent messages, nothing is even queued.
void TestSSHAgent::delegateThatCannotReceiveGetsNothing()
{
    QFETCH(bool, withDelegate);
    DeafDelegate deaf;
    SSHAgent agent(m_dir.filePath(QStringLiteral("missing/sock")), withDelegate ? &deaf : nullptr);
    QVERIFY(!agent.launch());
    // Checks the queue directly, since there is no recorder to look at.
    QVERIFY(!keyhaven::platform::DeferredQueue::mainQueue().hasPendingCalls());
}

void TestSSHAgent::describesItself()
{
    SSHAgent fresh;
    // An absent socket is written as "(null)" and the PID as -1.
    QCOMPARE(fresh.description(), QStringLiteral("SSHAgent:\n   PID -1\n   auth socket (null)\n"));
    SSHAgent agent;
    QVERIFY(agent.launch());
    m_launched.emplace_back(agent.agentPID());
    QCOMPARE(agent.description(), QStringLiteral("SSHAgent:\n   PID %1\n   auth socket %2\n")
                                      .arg(agent.agentPID())
                                      .arg(*agent.authSocket()));
    // Deferred calls left by shutdown are run by cleanup.
    agent.shutdown();
}

QTEST_GUILESS_MAIN(TestSSHAgent)
#include "tst_sshagent.moc"
