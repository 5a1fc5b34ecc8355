// The controller makes each agent it starts the session's: programs that the session starts
// afterwards (through the bus, or through the systemd user manager) get its socket and pid, and
// get what the session had before once the agent stops. The cases with a manager run in
// tst_controller_session_systemd, under the fixture's real one; those without, here.

#include "SessionSupport.h"
#include "platform/Application.h"
#include "session/SessionEnvironment.h"
#include "support/ControllerFixture.h"
#include "support/LogCapture.h"

#include "support/UserManager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

using namespace keyhaven;
using test::AgentPid;
using test::AuthSock;
using test::Environment;
using test::Untouched;

class TestControllerSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void stopGivesBackWhatTheSessionHad_data();
    void stopGivesBackWhatTheSessionHad();
    void relaunchLeavesTheSessionTheNewAgent();
    void valueReplacedByAnotherProgramIsLeftAlone();
    void preferenceDecidesWhetherTheAgentIsPublished();
    void managerThatDoesNotAnswerDoesNotHoldTheQuit();

private:
    // Skips the case unless the session has a user manager exactly when `manager`.
    static bool runsHere(bool manager);
    void makeController(const QProcessEnvironment &inherited);
    void post(const QString &name) { m_fixture->post(name); }
    prefs::PrefController &prefs() { return m_fixture->prefs(); }
    // The running agent's variables.
    Environment ours() const;
    Environment activated();

    std::unique_ptr<test::ControllerFixture> m_fixture;
    app::Controller *m_controller = nullptr;
    QString m_socket;
    std::unique_ptr<test::ActivatedProgram> m_program;
    std::unique_ptr<test::OtherAgent> m_other;
};

void TestControllerSession::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    m_program = std::make_unique<test::ActivatedProgram>();
}

void TestControllerSession::init()
{
    m_fixture = std::make_unique<test::ControllerFixture>();
    QVERIFY(m_fixture->isValid());
    m_socket = m_fixture->path(QStringLiteral("agent.sock"));
    prefs().setExplicitSocketPath(m_socket);
    // Whatever an earlier case left in the bus's environment is replaced by a mark of its own,
    // and the manager holds no agent.
    QVERIFY(test::updateActivationEnvironment(Untouched));
    if (test::underUserManager())
        QVERIFY(test::clearManagerAgent());
}

bool TestControllerSession::runsHere(bool manager)
{
    return manager == test::underUserManager();
}

void TestControllerSession::cleanup()
{
    QVERIFY(m_fixture->finish());
    m_fixture.reset();
    m_controller = nullptr;
    m_other.reset();
}

void TestControllerSession::makeController(const QProcessEnvironment &inherited)
{
    m_controller =
        &m_fixture->makeController(std::make_unique<session::SessionEnvironment>(inherited));
}

Environment TestControllerSession::ours() const
{
    const agent::SSHAgent *agent = m_controller->agent();
    if (agent == nullptr)
        return {};
    return {{AuthSock, agent->authSocket().value_or(QString())},
            {AgentPid, QString::number(agent->agentPID())}};
}

Environment TestControllerSession::activated()
{
    const std::optional<Environment> environment = m_program->start();
    if (!environment)
        return {{QStringLiteral("error"), QStringLiteral("the bus started no program")}};
    return *environment;
}

void TestControllerSession::stopGivesBackWhatTheSessionHad_data()
{
    QTest::addColumn<QString>("inherited"); // what Keyhaven's own environment names
    QTest::addColumn<bool>("manager");      // a systemd user manager on the bus
    QTest::addColumn<QString>("stop");

    QTest::newRow("nothing, quit") << "nothing" << true << "quit";
    QTest::newRow("live agent, quit") << "live agent" << true << "quit";
    QTest::newRow("agent that has gone, quit") << "gone agent" << true << "quit";
    QTest::newRow("Keyhaven's own socket, quit") << "own socket" << true << "quit";
    QTest::newRow("live agent, failed relaunch") << "live agent" << true << "failed relaunch";
    QTest::newRow("nothing, switched off") << "nothing" << true << "switched off";
    // The agent still runs on the socket that was inherited: it is not given back all the same.
    QTest::newRow("Keyhaven's own socket, switched off") << "own socket" << true << "switched off";
    QTest::newRow("no manager, live agent, quit") << "live agent" << false << "quit";
    QTest::newRow("no manager, nothing, failed relaunch")
        << "nothing" << false << "failed relaunch";
}

void TestControllerSession::stopGivesBackWhatTheSessionHad()
{
    QFETCH(QString, inherited);
    QFETCH(bool, manager);
    QFETCH(QString, stop);
    if (!runsHere(manager))
        QSKIP(manager ? "Needs a user manager: tst_controller_session_systemd"
                      : "Needs a session without a user manager: tst_controller_session");

    QProcessEnvironment environment;
    Environment before; // what the session gets back
    if (inherited == QLatin1String("live agent")) {
        m_other = std::make_unique<test::OtherAgent>();
        QVERIFY(m_other->start());
        environment.insert(AuthSock, m_other->socket());
        environment.insert(AgentPid, m_other->pid());
        before = {{AuthSock, m_other->socket()}, {AgentPid, m_other->pid()}};
    } else if (inherited == QLatin1String("gone agent")) {
        environment.insert(AuthSock, m_fixture->path(QStringLiteral("gone.sock")));
        environment.insert(AgentPid, QStringLiteral("99999"));
    } else if (inherited == QLatin1String("own socket")) {
        // Left by an earlier run that could not put things back.
        environment.insert(AuthSock, m_socket);
        environment.insert(AgentPid, QStringLiteral("99999"));
    }
    makeController(environment);
    test::LogCapture log;

    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_controller->agent());
    const Environment published = ours();
    QCOMPARE(test::agentVariables(activated()), published);
    if (manager)
        QCOMPARE(test::agentVariables(test::managerEnvironment()), published);
    // The agent that programs no longer get is named once.
    const QStringList announced = log.lines.filter(QStringLiteral("from now on"));
    if (m_other) {
        QCOMPARE(announced.size(), 1);
        QVERIFY(announced.first().contains(m_other->socket()));
        QVERIFY(announced.first().contains(m_socket));
    } else {
        QVERIFY(announced.isEmpty());
    }

    // The bus cannot forget a variable: it holds an empty one instead.
    const Environment expected =
        before.isEmpty() ? Environment{{AuthSock, QString()}, {AgentPid, QString()}} : before;
    if (stop == QLatin1String("quit")) {
        // The process would exit next: everything is in place when the quit returns.
        post(platform::ApplicationWillTerminateNotification);
        QCOMPARE(test::agentVariables(activated()), expected);
    } else {
        if (stop == QLatin1String("failed relaunch")) {
            prefs().setExplicitSocketPath(m_fixture->path(QStringLiteral("missing/agent.sock")));
            post(prefs::AgentRestartRequestNotification);
            QVERIFY(!m_controller->agent());
        } else {
            prefs().setPublishesToSession(false);
            QVERIFY(m_controller->agent());
        }
        QVERIFY(test::waitUntil([&] { return test::agentVariables(activated()) == expected; }));
    }
    if (manager)
        QCOMPARE(test::agentVariables(test::managerEnvironment()), before);
    QCOMPARE(log.lines.filter(QStringLiteral("Cannot")), QStringList());
}

void TestControllerSession::relaunchLeavesTheSessionTheNewAgent()
{
    if (!runsHere(true))
        QSKIP("Needs a user manager: tst_controller_session_systemd");
    makeController({});
    post(platform::ApplicationDidFinishLaunchingNotification);
    const Environment first = ours();

    post(prefs::AgentRestartRequestNotification);
    QVERIFY(m_controller->agent());
    QVERIFY(ours() != first);
    // The stop read the manager's environment before the new agent was published. A round trip
    // to the manager brings that answer in, and the event loop hands it over; it must not undo
    // the new agent, whose socket is the same path as the old one's.
    (void)test::managerEnvironment();
    QCoreApplication::processEvents();
    QCOMPARE(test::agentVariables(test::managerEnvironment()), ours());
    QCOMPARE(test::agentVariables(activated()), ours());
}

void TestControllerSession::valueReplacedByAnotherProgramIsLeftAlone()
{
    if (!runsHere(true))
        QSKIP("Needs a user manager: tst_controller_session_systemd");
    makeController({});
    post(platform::ApplicationDidFinishLaunchingNotification);

    const QString theirs = m_fixture->path(QStringLiteral("theirs.sock"));
    QVERIFY(test::setManagerEnvironment({AuthSock + QLatin1Char('=') + theirs}));
    post(platform::ApplicationWillTerminateNotification);
    QCOMPARE(test::agentVariables(test::managerEnvironment()), (Environment{{AuthSock, theirs}}));
    // The pid was still ours: it goes.
    QCOMPARE(activated().value(AgentPid, QStringLiteral("<unset>")), QString());
}

void TestControllerSession::preferenceDecidesWhetherTheAgentIsPublished()
{
    if (!runsHere(true))
        QSKIP("Needs a user manager: tst_controller_session_systemd");
    makeController({});
    prefs().setPublishesToSession(false);

    post(platform::ApplicationDidFinishLaunchingNotification);
    post(prefs::AgentRestartRequestNotification);
    QCOMPARE(test::agentVariables(test::managerEnvironment()), Environment());
    QCOMPARE(test::agentVariables(activated()), Untouched);

    // Switched on while the agent runs: it is the session's at once.
    prefs().setPublishesToSession(true);
    QCOMPARE(test::agentVariables(test::managerEnvironment()), ours());
    QCOMPARE(test::agentVariables(activated()), ours());
}

void TestControllerSession::managerThatDoesNotAnswerDoesNotHoldTheQuit()
{
    if (!runsHere(false))
        QSKIP("The real user manager answers: tst_controller_session");
    test::SilentManager silent;
    QVERIFY(silent.start());
    makeController({});
    test::LogCapture log;
    post(platform::ApplicationDidFinishLaunchingNotification);
    QCOMPARE(test::agentVariables(activated()), ours());

    // The quit reads the manager's environment and waits for the bus to confirm its last calls:
    // both are bounded far below the bus's own time-out of 25 seconds.
    QElapsedTimer clock;
    clock.start();
    post(platform::ApplicationWillTerminateNotification);
    qInfo("the quit took %lld ms", clock.elapsed());
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // The bus's environment was given back all the same.
    QCOMPARE(test::agentVariables(activated()),
             (Environment{{AuthSock, QString()}, {AgentPid, QString()}}));
}

QTEST_MAIN(TestControllerSession)
#include "tst_controller_session.moc"
