// Keyhaven as the session runs it: the agent it starts is the one that programs started in the
// session afterwards get, and once Keyhaven has quit they get what the session had before.

#include "SessionSupport.h"
#include "support/Keyring.h"
#include "support/ProgramSupport.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"
#include "support/UserManager.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace keyhaven;
using test::AgentPid;
using test::AuthSock;
using test::Environment;
using test::Untouched;

class TestSessionAgent : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void programsGetKeyhavensAgentUntilItQuits_data();
    void programsGetKeyhavensAgentUntilItQuits();
    void freshSessionProgramsListTheKeys();

private:
    Environment activated();

    QTemporaryDir m_dir;
    std::unique_ptr<test::ActivatedProgram> m_program;
    QProcess m_keyhaven;
    qint32 m_agent = -1;
};

void TestSessionAgent::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_program = std::make_unique<test::ActivatedProgram>();
}

void TestSessionAgent::cleanup()
{
    // Asked to quit first, so that Keyhaven stops its own agent.
    test::endProgram(m_keyhaven);
    const std::optional<test::ProcessInfo> agent = test::processInfo(m_agent);
    if (agent && agent->command == "ssh-agent" && !agent->hasEnded())
        test::signalProcess(m_agent, SIGTERM);
    m_agent = -1;
    QFile::remove(m_dir.filePath(QStringLiteral("agent.env")));
    QVERIFY(test::clearKeyring());
}

Environment TestSessionAgent::activated()
{
    const std::optional<Environment> environment = m_program->start();
    if (!environment)
        return {{QStringLiteral("error"), QStringLiteral("the bus started no program")}};
    return test::agentVariables(*environment);
}

void TestSessionAgent::programsGetKeyhavensAgentUntilItQuits_data()
{
    QTest::addColumn<bool>("inheritsAgent"); // Keyhaven is started where another agent serves
    QTest::addColumn<bool>("manager");       // a systemd user manager is on the bus
    QTest::addColumn<bool>("switchedOff");   // the preference says no

    QTest::newRow("another agent, manager") << true << true << false;
    QTest::newRow("no other agent, no manager") << false << false << false;
    QTest::newRow("switched off") << true << true << true;
}

void TestSessionAgent::programsGetKeyhavensAgentUntilItQuits()
{
    QFETCH(bool, inheritsAgent);
    QFETCH(bool, manager);
    QFETCH(bool, switchedOff);
    if (manager != test::underUserManager())
        QSKIP(manager ? "Needs a user manager: tst_sessionagent_systemd"
                      : "Needs a session without a user manager: tst_sessionagent");

    const QString socket = m_dir.filePath(QStringLiteral("agent.sock"));
    QVERIFY(test::configureAgent(socket, m_dir.filePath(QStringLiteral("agent.env"))));
    QVERIFY(test::setProgramPreferences(
        {{QStringLiteral("SessionAgent"), switchedOff ? QVariant(false) : QVariant()}}));
    QVERIFY(test::updateActivationEnvironment(Untouched));
    if (manager)
        QVERIFY(test::clearManagerAgent());
    test::OtherAgent other;
    Environment before; // what programs get once Keyhaven has quit
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (inheritsAgent) {
        QVERIFY(other.start());
        environment.insert(AuthSock, other.socket());
        environment.insert(AgentPid, other.pid());
        before = {{AuthSock, other.socket()}, {AgentPid, other.pid()}};
    }

    m_keyhaven.setProcessEnvironment(environment);
    m_keyhaven.start(QStringLiteral(KEYHAVEN_EXECUTABLE), QStringList());
    QVERIFY(m_keyhaven.waitForStarted());
    // Named in the environment file once Keyhaven has written it: its start has then ended.
    m_agent = test::waitForAgentNamedIn(m_dir.filePath(QStringLiteral("agent.env"))).value_or(-1);
    QVERIFY(m_agent > 0);

    const Environment ours = {{AuthSock, socket}, {AgentPid, QString::number(m_agent)}};
    if (!switchedOff) {
        if (manager) {
            QVERIFY(test::waitUntil(
                [&] { return test::agentVariables(test::managerEnvironment()) == ours; }));
        }
        QVERIFY(test::waitUntil([&] { return activated() == ours; }));
    }

    m_keyhaven.terminate();
    QVERIFY(m_keyhaven.waitForFinished(20000));
    QCOMPARE(m_keyhaven.exitCode(), 0);
    // Keyhaven has exited: what it sent on its way out is there without any wait.
    if (switchedOff) {
        QCOMPARE(activated(), Untouched);
        QCOMPARE(test::agentVariables(test::managerEnvironment()), Environment());
    } else {
        // The bus cannot forget a variable: it holds an empty one instead.
        const Environment cleared = {{AuthSock, QString()}, {AgentPid, QString()}};
        QCOMPARE(activated(), before.isEmpty() ? cleared : before);
        if (manager)
            QCOMPARE(test::agentVariables(test::managerEnvironment()), before);
    }
    // One line names the agent that programs no longer get.
    const QStringList announced = QString::fromUtf8(m_keyhaven.readAllStandardError())
                                      .split(QLatin1Char('\n'))
                                      .filter(QStringLiteral("from now on"));
    if (inheritsAgent && !switchedOff) {
        QCOMPARE(announced.size(), 1);
        QVERIFY(announced.first().contains(other.socket()));
        QVERIFY(announced.first().contains(QStringLiteral("use Keyhaven's agent at ") + socket));
    } else {
        QCOMPARE(announced, QStringList());
    }
}

void TestSessionAgent::freshSessionProgramsListTheKeys()
{
    // Nothing configured, and no agent in the session before Keyhaven's.
    QVERIFY(test::setProgramPreferences({{QStringLiteral("SocketPath"), QVariant()},
                                         {QStringLiteral("EnvFile"), QVariant()},
                                         {QStringLiteral("EnvShell"), QVariant()},
                                         {QStringLiteral("SessionAgent"), QVariant()}}));
    QVERIFY(test::updateActivationEnvironment(Untouched));
    const QString key = m_dir.filePath(QStringLiteral("id_session"));
    QVERIFY(test::makeKey(key, {.passphrase = QStringLiteral("session passphrase"),
                                .comment = QStringLiteral("session-key")}));
    QVERIFY(test::storePassphrase(key, "session passphrase"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(AuthSock);
    environment.remove(AgentPid);
    m_keyhaven.setProcessEnvironment(environment);
    m_keyhaven.start(QStringLiteral(KEYHAVEN_EXECUTABLE), QStringList());
    QVERIFY(m_keyhaven.waitForStarted());

    // A program that the session starts (no shell, nothing sourced) reaches the agent and its key.
    QString socket;
    QVERIFY(test::waitUntil([&] {
        const Environment variables = activated();
        socket = variables.value(AuthSock);
        m_agent = variables.value(AgentPid).toInt();
        return m_program->listedKeys().contains(QStringLiteral("session-key"));
    }));
    QVERIFY(m_program->listedKeys().contains(test::fingerprintOf(key)));
    QCOMPARE(socket, QDir::home().filePath(QStringLiteral(".ssh-agent-socket")));

    m_keyhaven.terminate();
    QVERIFY(m_keyhaven.waitForFinished(20000));
    QCOMPARE(m_keyhaven.exitCode(), 0);
    // A program started after the quit is not given the dead socket, and reaches no agent.
    QCOMPARE(activated().value(AuthSock), QString());
    QCOMPARE(m_program->listedKeys(), QStringLiteral("<not reached>"));
}

QTEST_GUILESS_MAIN(TestSessionAgent)
#include "tst_sessionagent.moc"
