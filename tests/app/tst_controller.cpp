/*
 * Tests of app::Controller, driven by posting the application's launch, will-terminate,
 * save-preferences and agent-restart notifications and checking the agent each one leaves behind.
 * Each test gets a fresh ControllerFixture whose preferences name a socket in the fixture's
 * folder, and a controller made from it. The fixture owns the controller, the alerts it records
 * and the application it quits. Tests read the agent's pid, socket path, process liveness and the
 * recorded alerts, running deferred calls before counting alerts, since alerts only come once the
 * posting call has returned. Cleanup finishes the fixture, then empties the keyring's "ssh-agent"
 * items.
 */
#include "platform/Application.h"
#include "platform/TerminationSignals.h"
#include "support/ControllerFixture.h"
#include "support/Keyring.h"
#include "support/ProgramSupport.h"
#include "support/SshKeys.h"

#include <QApplication>
#include <QFileInfo>
#include <QTest>

#include <csignal>

using namespace keyhaven;

class TestController : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void launchStartsOneAgentOnTheConfiguredPath();
    void agentChoosesItsOwnSocketWhenNoneIsSet();
    void restartRequestReplacesTheAgent();
    void willTerminateStopsTheAgent();
    void stopWaitsForTheAgentToEnd_data();
    void stopWaitsForTheAgentToEnd();
    void saveWithoutChangeLeavesTheRunningAgent();
    void saveAfterSocketPathChangeRestarts_data();
    void saveAfterSocketPathChangeRestarts();
    void saveStartsTheAgentWhenNoneRuns();
    void failedLaunchLeavesNoAgent();
    void signalDuringStartLaunchesNothing();
    void startLoadsEveryKeyOfTheKeyring_data();
    void startLoadsEveryKeyOfTheKeyring();

private:
    void post(const QString &name) { m_fixture->post(name); }
    qint32 runningPid() const { return m_fixture->runningPid(); }
    prefs::PrefController &prefs() { return m_fixture->prefs(); }

    std::unique_ptr<test::ControllerFixture> m_fixture;
    // Points into m_fixture, which made it; it is only valid until cleanup resets the fixture.
    app::Controller *m_controller = nullptr;
    QString m_socket;
};

void TestController::initTestCase()
{
    // Without this, closing an alert or the preferences window could end QApplication on its own,
    // and a quit would no longer show only the controller's doing.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestController::init()
{
    m_fixture = std::make_unique<test::ControllerFixture>();
    QVERIFY(m_fixture->isValid());
    m_socket = m_fixture->path(QStringLiteral("agent.sock"));
    // Set before the controller is made so every test starts on a known path; tests that want the
    // agent to choose its own socket clear it before posting the launch.
    prefs().setExplicitSocketPath(m_socket);
    m_controller = &m_fixture->makeController();
}

void TestController::cleanup()
{
    QVERIFY(m_fixture->finish());
    m_fixture.reset();
    // No passphrase is left for the next test's start to load.
    QVERIFY(test::clearItems({{QStringLiteral("service"), QStringLiteral("ssh-agent")}}));
}

void TestController::launchStartsOneAgentOnTheConfiguredPath()
{
    // Making the controller starts nothing: only the launch notification does.
    QVERIFY(!m_controller->agent());
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_controller->agent());
    QVERIFY(m_controller->agent()->isValid());
    // value_or turns a missing socket into an empty string, which fails the comparison instead of
    // throwing.
    QCOMPARE(m_controller->agent()->authSocket().value_or(QString()), m_socket);
    QVERIFY(test::processIsAlive(runningPid()));
    QVERIFY(QFileInfo(m_socket).exists());
}

void TestController::agentChoosesItsOwnSocketWhenNoneIsSet()
{
    prefs().setExplicitSocketPath(std::nullopt);
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_controller->agent());
    QVERIFY(m_controller->agent()->authSocket().has_value());
    QVERIFY(QFileInfo(*m_controller->agent()->authSocket()).exists());
}

void TestController::restartRequestReplacesTheAgent()
{
    post(platform::ApplicationDidFinishLaunchingNotification);
    const qint32 first = runningPid();
    post(prefs::AgentRestartRequestNotification);
    const qint32 second = runningPid();
    QVERIFY(second != first);
    // The old process may still be ending when the notification returns, so this retries until
    // QTRY's timeout.
    QTRY_VERIFY(!test::processIsAlive(first));
    QVERIFY(test::processIsAlive(second));
}

void TestController::willTerminateStopsTheAgent()
{
    post(platform::ApplicationDidFinishLaunchingNotification);
    const qint32 pid = runningPid();
    post(platform::ApplicationWillTerminateNotification);
    QVERIFY(!m_controller->agent());
    QTRY_VERIFY(!test::processIsAlive(pid));
    // A second quit finds nothing to stop.
    post(platform::ApplicationWillTerminateNotification);
    // Runs what the second quit may have deferred, so an alert about a missing agent would show up
    // in the list below.
    QVERIFY(test::runDeferredCalls());
    QVERIFY(m_fixture->alerts.shown.isEmpty());
}

void TestController::stopWaitsForTheAgentToEnd_data()
{
    QTest::addColumn<bool>("configuredSocket"); // else the agent chooses its own
    QTest::addColumn<bool>("restart");          // else quit
    QTest::newRow("quit, configured socket") << true << false;
    QTest::newRow("quit, agent's own socket") << false << false;
    QTest::newRow("restart, configured socket") << true << true;
    QTest::newRow("restart, agent's own socket") << false << true;
}

void TestController::stopWaitsForTheAgentToEnd()
{
    QFETCH(bool, configuredSocket);
    QFETCH(bool, restart);
    if (!configuredSocket)
        prefs().setExplicitSocketPath(std::nullopt);
    post(platform::ApplicationDidFinishLaunchingNotification);
    const qint32 old = runningPid();
    // value() throws if the launch gave no socket; every row expects one.
    const QString oldSocket = m_controller->agent()->authSocket().value();

    post(restart ? prefs::AgentRestartRequestNotification
                 : platform::ApplicationWillTerminateNotification);
    // The stop has returned only once the agent had ended, and nothing of it is left: a start
    // right after it finds the socket path free.
    QVERIFY(!test::processIsAlive(old));
    if (restart) {
        QVERIFY(m_controller->agent());
        QVERIFY(m_controller->agent()->isValid());
        // A configured path is reused by the new agent; a self-chosen one is fresh, so it compares
        // unequal.
        QCOMPARE(m_controller->agent()->authSocket() == oldSocket, configuredSocket);
    } else {
        QVERIFY(!QFileInfo::exists(oldSocket));
    }
    if (!configuredSocket)
        QVERIFY(!QFileInfo::exists(QFileInfo(oldSocket).path()));
    QVERIFY(test::runDeferredCalls());
    QVERIFY(m_fixture->alerts.shown.isEmpty());
}

void TestController::saveWithoutChangeLeavesTheRunningAgent()
{
    post(platform::ApplicationDidFinishLaunchingNotification);
    const qint32 pid = runningPid();
    prefs().setExplicitSocketPath(m_socket); // unchanged
    post(prefs::SavePreferencesNotification);
    QCOMPARE(runningPid(), pid);
    // Setting the path to its current value marks no change, so the save restarts nothing.
    QVERIFY(!m_controller->socketPathChanged());
}

void TestController::saveAfterSocketPathChangeRestarts_data()
{
    QTest::addColumn<bool>("agentRunning");
    QTest::newRow("agent running") << true;
    QTest::newRow("no agent") << false;
}

void TestController::saveAfterSocketPathChangeRestarts()
{
    QFETCH(bool, agentRunning);
    qint32 old = -1;
    if (agentRunning) {
        post(platform::ApplicationDidFinishLaunchingNotification);
        old = runningPid();
    }
    const QString moved = m_socket + QStringLiteral(".moved");
    prefs().setExplicitSocketPath(moved);
    // The change alone waits for the save.
    QVERIFY(m_controller->socketPathChanged());
    // In the "no agent" row old stays -1, the pid the fixture reports when no agent runs, so this
    // shows nothing was started either.
    QCOMPARE(runningPid(), old);

    post(prefs::SavePreferencesNotification);
    QVERIFY(!m_controller->socketPathChanged());
    QVERIFY(m_controller->agent());
    QCOMPARE(m_controller->agent()->authSocket().value_or(QString()), moved);
    if (agentRunning)
        QTRY_VERIFY(!test::processIsAlive(old));
}

void TestController::saveStartsTheAgentWhenNoneRuns()
{
    post(prefs::SavePreferencesNotification);
    QVERIFY(m_controller->agent());
    QVERIFY(test::processIsAlive(runningPid()));
}

void TestController::failedLaunchLeavesNoAgent()
{
    // The folder "missing" does not exist, so the agent cannot bind there and the launch fails.
    prefs().setExplicitSocketPath(m_fixture->path(QStringLiteral("missing/agent.sock")));
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(!m_controller->agent());
    // A later save tries again, on the path that now works.
    prefs().setExplicitSocketPath(m_socket);
    post(prefs::SavePreferencesNotification);
    QVERIFY(m_controller->agent());
}

void TestController::signalDuringStartLaunchesNothing()
{
    test::TestApplication &application = m_fixture->application;
    // The watcher's handler quits the application; hasQuit turns true only once that handler has
    // run, hence the wait below.
    platform::TerminationSignalWatcher watcher([&](int) { application.quit(nullptr); });
    // The signal arrives while the main thread is busy: the start that follows, still before any
    // event is handled, launches nothing, and the quit then finds nothing to stop.
    ::raise(SIGTERM);
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(!m_controller->agent());
    QVERIFY(!QFileInfo::exists(m_socket));
    QVERIFY(test::waitUntil([&] { return application.hasQuit(); }));
}

void TestController::startLoadsEveryKeyOfTheKeyring_data()
{
    QTest::addColumn<int>("failing");      // the key that cannot be added, in the keyring's order
    QTest::addColumn<bool>("missingFile"); // its file is missing; else its passphrase is wrong

    QTest::newRow("wrong passphrase, between two keys") << 1 << false;
    QTest::newRow("wrong passphrase, first") << 0 << false;
    QTest::newRow("missing key file, first") << 0 << true;
}

void TestController::startLoadsEveryKeyOfTheKeyring()
{
    QFETCH(int, failing);
    QFETCH(bool, missingFile);

    // Three keys as a user keeps them: made by ssh-keygen, each passphrase in the keyring under
    // the key's path. The keyring lists them in the order of their paths.
    const QStringList passphrases{QStringLiteral("correct horse"), QStringLiteral("pässwörd €🔑"),
                                  QStringLiteral("third one")};
    QStringList keys;
    QStringList loaded;
    // Example, failing 1 and not missingFile: all three keys are made, id_1 gets "not its
    // passphrase", and loaded is kh-0, kh-2. Failing 0 with missingFile: id_0 is never made, and
    // loaded is kh-1, kh-2.
    for (int i = 0; i < passphrases.size(); ++i) {
        const QString key = m_fixture->path(QStringLiteral("id_%1").arg(i));
        const QString comment = QStringLiteral("kh-%1").arg(i);
        keys << key;
        if (i != failing || !missingFile)
            QVERIFY(test::makeKey(key, {QStringLiteral("ed25519"), passphrases[i], comment}));
        const bool wrong = i == failing && !missingFile;
        // The passphrase is stored even when the key file is missing, so the start still finds the
        // key in the keyring and tries to add it.
        QVERIFY(test::storePassphrase(key, wrong ? QByteArray("not its passphrase")
                                                 : passphrases[i].toUtf8()));
        if (i != failing)
            loaded << comment;
    }

    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_controller->agent());
    // The failed key stopped none of the others, and each went in with its own passphrase.
    QCOMPARE(test::agentKeyComments(m_socket), loaded);

    // The one failure comes as one alert, once the start has returned.
    QVERIFY(m_fixture->alerts.shown.isEmpty());
    QVERIFY(test::runDeferredCalls());
    // Only one key fails in each row, so exactly one alert is expected.
    QCOMPARE(m_fixture->alerts.shown.size(), 1);
    const platform::AlertText &alert = m_fixture->alerts.shown.first();
    QCOMPARE(alert.title, test::SocketAlertTitle);
    // A missing file is reported by ssh-add as the path with the system's error text; a wrong
    // passphrase gets a fixed message.
    const QString reason = missingFile
                               ? keys[failing] + QStringLiteral(": No such file or directory\n")
                               : QStringLiteral("Incorrect passphrase for key. Check "
                                                "password entered in Keychain.");
    QCOMPARE(alert.message,
             QStringLiteral("Attempt to add key \"%1\" using ssh-add failed with exit code 1:\n%2")
                 .arg(keys[failing], reason));
}

QTEST_MAIN(TestController)
#include "tst_controller.moc"
