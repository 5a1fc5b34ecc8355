#include "app/Controller.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/TerminationSignals.h"
#include "prefs/PrefController.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace keyhaven;
using app::Controller;
using platform::NotificationCenter;
using prefs::PrefController;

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
    // Last: it ends the application's event loops.
    void signalDuringStartLaunchesNothing();

private:
    void post(const QString &name)
    {
        NotificationCenter::defaultCenter().postNotification(name, this);
    }
    qint32 runningPid() const
    {
        return m_controller->agent() ? m_controller->agent()->agentPID() : -1;
    }

    QTemporaryDir m_dir;
    QString m_socket;
    test::ScriptedAlertPresenter m_alerts;
    std::unique_ptr<Controller> m_controller;
    QList<qint32> m_pids;
};

void TestController::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(m_dir.isValid());
}

void TestController::init()
{
    static int round = 0;
    m_socket = m_dir.filePath(QStringLiteral("agent-%1.sock").arg(++round));
    PrefController::sharedPrefController().setExplicitSocketPath(m_socket);
    PrefController::sharedPrefController().setAgentEnvironmentFile(std::nullopt);
    m_controller = std::make_unique<Controller>(m_alerts);
}

void TestController::cleanup()
{
    post(platform::ApplicationWillTerminateNotification);
    m_controller.reset();
    test::runDeferredCalls();
    for (qint32 pid : std::as_const(m_pids))
        QTRY_VERIFY(!test::processIsAlive(pid));
    m_pids.clear();
}

void TestController::launchStartsOneAgentOnTheConfiguredPath()
{
    QVERIFY(!m_controller->agent());
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_controller->agent());
    m_pids << runningPid();
    QVERIFY(m_controller->agent()->isValid());
    QCOMPARE(m_controller->agent()->authSocket().value_or(QString()), m_socket);
    QVERIFY(test::processIsAlive(runningPid()));
    QVERIFY(QFileInfo(m_socket).exists());
}

void TestController::agentChoosesItsOwnSocketWhenNoneIsSet()
{
    PrefController::sharedPrefController().setExplicitSocketPath(std::nullopt);
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_controller->agent());
    m_pids << runningPid();
    QVERIFY(m_controller->agent()->authSocket().has_value());
    QVERIFY(QFileInfo(*m_controller->agent()->authSocket()).exists());
}

void TestController::restartRequestReplacesTheAgent()
{
    post(platform::ApplicationDidFinishLaunchingNotification);
    const qint32 first = runningPid();
    m_pids << first;
    post(prefs::AgentRestartRequestNotification);
    const qint32 second = runningPid();
    m_pids << second;
    QVERIFY(second != first);
    QTRY_VERIFY(!test::processIsAlive(first));
    QVERIFY(test::processIsAlive(second));
}

void TestController::willTerminateStopsTheAgent()
{
    post(platform::ApplicationDidFinishLaunchingNotification);
    const qint32 pid = runningPid();
    m_pids << pid;
    post(platform::ApplicationWillTerminateNotification);
    QVERIFY(!m_controller->agent());
    QTRY_VERIFY(!test::processIsAlive(pid));
    // A second quit finds nothing to stop.
    post(platform::ApplicationWillTerminateNotification);
    QVERIFY(test::runDeferredCalls());
    QVERIFY(m_alerts.shown.isEmpty());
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
        PrefController::sharedPrefController().setExplicitSocketPath(std::nullopt);
    const qsizetype alertsBefore = m_alerts.shown.size();
    post(platform::ApplicationDidFinishLaunchingNotification);
    const qint32 old = runningPid();
    m_pids << old;
    const QString oldSocket = m_controller->agent()->authSocket().value();

    post(restart ? prefs::AgentRestartRequestNotification
                 : platform::ApplicationWillTerminateNotification);
    // The stop has returned only once the agent had ended, and nothing of it is left: a start
    // right after it finds the socket path free.
    QVERIFY(!test::processIsAlive(old));
    if (restart) {
        QVERIFY(m_controller->agent());
        m_pids << runningPid();
        QVERIFY(m_controller->agent()->isValid());
        QCOMPARE(m_controller->agent()->authSocket() == oldSocket, configuredSocket);
    } else {
        QVERIFY(!QFileInfo::exists(oldSocket));
    }
    if (!configuredSocket)
        QVERIFY(!QFileInfo::exists(QFileInfo(oldSocket).path()));
    QVERIFY(test::runDeferredCalls());
    QCOMPARE(m_alerts.shown.size(), alertsBefore);
}

void TestController::saveWithoutChangeLeavesTheRunningAgent()
{
    post(platform::ApplicationDidFinishLaunchingNotification);
    const qint32 pid = runningPid();
    m_pids << pid;
    PrefController::sharedPrefController().setExplicitSocketPath(m_socket); // unchanged
    post(prefs::SavePreferencesNotification);
    QCOMPARE(runningPid(), pid);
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
        m_pids << old;
    }
    const QString moved = m_socket + QStringLiteral(".moved");
    PrefController::sharedPrefController().setExplicitSocketPath(moved);
    // The change alone waits for the save.
    QVERIFY(m_controller->socketPathChanged());
    QCOMPARE(runningPid(), old);

    post(prefs::SavePreferencesNotification);
    QVERIFY(!m_controller->socketPathChanged());
    QVERIFY(m_controller->agent());
    m_pids << runningPid();
    QCOMPARE(m_controller->agent()->authSocket().value_or(QString()), moved);
    if (agentRunning)
        QTRY_VERIFY(!test::processIsAlive(old));
}

void TestController::saveStartsTheAgentWhenNoneRuns()
{
    post(prefs::SavePreferencesNotification);
    QVERIFY(m_controller->agent());
    m_pids << runningPid();
    QVERIFY(test::processIsAlive(runningPid()));
}

void TestController::failedLaunchLeavesNoAgent()
{
    PrefController::sharedPrefController().setExplicitSocketPath(
        m_dir.filePath(QStringLiteral("missing/agent.sock")));
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(!m_controller->agent());
    // A later save tries again, on the path that now works.
    PrefController::sharedPrefController().setExplicitSocketPath(m_socket);
    post(prefs::SavePreferencesNotification);
    QVERIFY(m_controller->agent());
    m_pids << runningPid();
}

void TestController::signalDuringStartLaunchesNothing()
{
    platform::Application application;
    platform::TerminationSignalWatcher watcher([&](int) { application.terminate(nullptr); });
    // The signal arrives while the main thread is busy: the start that follows, still before any
    // event is handled, launches nothing, and the quit then finds nothing to stop.
    ::raise(SIGTERM);
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(!m_controller->agent());
    QVERIFY(!QFileInfo::exists(m_socket));
    QTRY_VERIFY(application.isTerminating());
}

QTEST_MAIN(TestController)
#include "tst_controller.moc"
