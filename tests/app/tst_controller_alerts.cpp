// The socket-path check before each launch, and the alerts for agent and keychain errors,
// with the real ssh-agent and alerts answered from a script.
#include "platform/DeferredDelivery.h"
#include "platform/Files.h"
#include "support/ControllerFixture.h"
#include "support/FileSupport.h"
#include "support/Keyring.h"
#include "support/ProgramSupport.h"
#include "support/SshKeys.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <csignal>
#include <sys/stat.h>

using namespace keyhaven;
using platform::AlertText;
using test::inodeAt;
using test::readFile;
using test::socketAlertMessage;
using test::SocketAlertTitle;
using test::writeFile;
using namespace std::chrono_literals;

class TestControllerAlerts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void checkAnswersAtOnce_data();
    void checkAnswersAtOnce();
    void entryGoneWithinTheSecond();
    void leftOverEntry_data();
    void leftOverEntry();
    void configureThenSaveChecksAgain();
    void errorAlerts_data();
    void errorAlerts();
    void twoErrorsFromOneStart_data();
    void twoErrorsFromOneStart();
    void endedAgentThatCannotStartAgainIsReported();
    void keySessionSaysWhatHoldsTheMainThread();

private:
    void startController(const std::optional<QString> &socketPath);
    bool makeEntry(const QString &kind, const QString &path);
    prefs::PrefController &prefs() { return m_fixture->prefs(); }
    QString path(const QString &name) const { return m_fixture->path(name); }
    bool prefsWindowShown() const { return m_fixture->application.preferencesShown(); }
    bool hasQuit() const { return m_fixture->application.hasQuit(); }

    std::unique_ptr<test::ControllerFixture> m_fixture;
    test::ScriptedAlertPresenter *m_alerts = nullptr;
    app::Controller *m_controller = nullptr;
    std::unique_ptr<QProcess> m_otherAgent; // an agent started outside of Keyhaven
};

void TestControllerAlerts::keySessionSaysWhatHoldsTheMainThread()
{
    using Activity = keys::KeySession::Activity;
    const keys::KeySession &session = m_fixture->keySession();
    // A key for the start to load, and a left-over socket for its check to ask about.
    const QString key = path(QStringLiteral("id_plain"));
    QVERIFY(test::makeKey(key, {QStringLiteral("ed25519"), QString(), QStringLiteral("kh-plain")}));
    QVERIFY(test::storePassphrase(key, QByteArray()));
    const QString socket = path(QStringLiteral("agent.sock"));
    QVERIFY(test::makeStaleSocket(socket));

    QList<Activity> seen;
    m_fixture->duringPause = [&] { seen << session.activity(); };
    m_alerts->whileShown = [&](const AlertText &) { seen << session.activity(); };
    m_fixture->application.betweenSteps = [&] {
        if (seen.isEmpty() || seen.constLast() != session.activity())
            seen << session.activity();
    };
    m_alerts->answerNext(platform::AlertAnswer::DefaultButton); // "Overwrite"
    startController(socket);
    m_fixture->application.betweenSteps = nullptr;

    QVERIFY(m_controller->agent() != nullptr);
    // The check's wait, its alert, the launch, the keys; then nothing.
    QCOMPARE(seen, (QList<Activity>{Activity::StartingAgent, Activity::ShowingAlert,
                                    Activity::StartingAgent, Activity::LoadingKeys}));
    QCOMPARE(session.activity(), Activity::Idle);
    QVERIFY(test::clearKeyring());
}

void TestControllerAlerts::init()
{
    m_fixture = std::make_unique<test::ControllerFixture>();
    QVERIFY(m_fixture->isValid());
    m_alerts = &m_fixture->alerts;
}

void TestControllerAlerts::cleanup()
{
    // A test's callback refers to its own locals: none is called once the test has returned.
    if (m_alerts != nullptr)
        m_alerts->whileShown = nullptr;
    QVERIFY(test::runDeferredCalls()); // nothing left unanswered
    if (m_otherAgent) {
        m_otherAgent->kill();
        m_otherAgent->waitForFinished();
        m_otherAgent.reset();
    }
    QVERIFY(m_fixture->finish());
    m_fixture.reset();
    m_controller = nullptr;
}

void TestControllerAlerts::startController(const std::optional<QString> &socketPath)
{
    prefs().setExplicitSocketPath(socketPath);
    m_controller = &m_fixture->makeController();
    m_controller->appDidLaunch({});
}

void TestControllerAlerts::checkAnswersAtOnce_data()
{
    QTest::addColumn<bool>("withPath");
    QTest::newRow("no socket path") << false;
    QTest::newRow("nothing at the path") << true;
}

void TestControllerAlerts::checkAnswersAtOnce()
{
    QFETCH(bool, withPath);
    const QString path = this->path(QStringLiteral("agent.sock"));

    startController(withPath ? std::optional(path) : std::nullopt);
    QVERIFY2(m_fixture->pauses.isEmpty(), "the check waited");
    QVERIFY(m_alerts->shown.isEmpty());
    QVERIFY(m_controller->agent() != nullptr);
    QVERIFY(m_controller->agent()->isValid());
    if (withPath)
        QCOMPARE(m_controller->agent()->authSocket(), std::optional(path));
}

void TestControllerAlerts::entryGoneWithinTheSecond()
{
    const QString path = this->path(QStringLiteral("agent.sock"));
    QVERIFY(test::makeStaleSocket(path));
    // The entry goes while the check waits for its second look.
    m_fixture->duringPause = [path] { QFile::remove(path); };
    startController(path);
    QCOMPARE(m_fixture->pauses.size(), 1);
    QCOMPARE(m_fixture->pauses.first(), 1000ms);
    QVERIFY(m_alerts->shown.isEmpty());
    QVERIFY(m_controller->agent() != nullptr);
    QCOMPARE(m_controller->agent()->authSocket(), std::optional(path));
}

// Puts an entry of the given kind at the path: "socket" (stale), "file" (a user's), "directory",
// "fifo" (a named pipe), "live agent" (a real one, started outside of Keyhaven), "dangling link",
// or "link to " one of "socket", "file", "directory" and "live agent", whose target is the path
// with "-target" appended.
bool TestControllerAlerts::makeEntry(const QString &kind, const QString &path)
{
    const QString linkPrefix = QStringLiteral("link to ");
    if (kind.startsWith(linkPrefix)) {
        const QString target = path + QStringLiteral("-target");
        return makeEntry(kind.mid(linkPrefix.size()), target) && QFile::link(target, path);
    }
    if (kind == QLatin1String("dangling link"))
        return QFile::link(path + QStringLiteral("-missing"), path);
    if (kind == QLatin1String("socket"))
        return test::makeStaleSocket(path);
    if (kind == QLatin1String("file"))
        return writeFile(path, "a user's file\n");
    if (kind == QLatin1String("directory"))
        return QDir().mkdir(path);
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    if (kind == QLatin1String("live agent")) {
        m_otherAgent = std::make_unique<QProcess>();
        m_otherAgent->setStandardOutputFile(QProcess::nullDevice());
        m_otherAgent->start(QStringLiteral("/usr/bin/ssh-agent"),
                            {QStringLiteral("-D"), QStringLiteral("-a"), path});
        return m_otherAgent->waitForStarted() &&
               test::waitUntil([&] { return test::acceptsConnections(path); });
    }
    return false;
}

void TestControllerAlerts::leftOverEntry_data()
{
    QTest::addColumn<QString>("entry"); // a kind of makeEntry()
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("agentOnPath");
    QTest::addColumn<bool>("entryStays");
    QTest::addColumn<bool>("terminated");
    QTest::addColumn<bool>("prefsShown");
    QTest::addColumn<bool>("launchError");

    const int unattended = int(platform::AlertAnswer::Unattended);
    QTest::newRow("socket, Overwrite") << "socket" << 1 << true << false << false << false << false;
    QTest::newRow("socket, Quit Keyhaven")
        << "socket" << 0 << false << true << true << false << false;
    QTest::newRow("socket, Configure...")
        << "socket" << -1 << false << true << false << true << false;
    QTest::newRow("socket, no answer")
        << "socket" << -2 << false << true << false << false << false;
    QTest::newRow("socket, odd answer")
        << "socket" << 2 << false << true << false << false << false;
    // The user's answer removes any entry but a directory: the agent then reports that it
    // cannot use the path.
    QTest::newRow("user's file, Overwrite")
        << "file" << 1 << true << false << false << false << false;
    QTest::newRow("named pipe, Overwrite")
        << "fifo" << 1 << true << false << false << false << false;
    QTest::newRow("directory, Overwrite")
        << "directory" << 1 << false << true << false << false << true;
    // A link goes, whatever it points to; what it points to stays.
    QTest::newRow("dangling link, Overwrite")
        << "dangling link" << 1 << true << false << false << false << false;
    QTest::newRow("link to a stale socket, Overwrite")
        << "link to socket" << 1 << true << false << false << false << false;
    QTest::newRow("link to a user's file, Overwrite")
        << "link to file" << 1 << true << false << false << false << false;
    QTest::newRow("link to a directory, Overwrite")
        << "link to directory" << 1 << true << false << false << false << false;
    // Nobody to ask (no display): what nothing listens on is overwritten, a live agent stays.
    QTest::newRow("socket, unattended")
        << "socket" << unattended << true << false << false << false << false;
    QTest::newRow("dangling link, unattended")
        << "dangling link" << unattended << true << false << false << false << false;
    QTest::newRow("link to a stale socket, unattended")
        << "link to socket" << unattended << true << false << false << false << false;
    QTest::newRow("live agent, unattended")
        << "live agent" << unattended << false << true << false << false << false;
    QTest::newRow("link to a live agent, unattended")
        << "link to live agent" << unattended << false << true << false << false << false;
    QTest::newRow("user's file, unattended")
        << "file" << unattended << false << true << false << false << true;
}

void TestControllerAlerts::leftOverEntry()
{
    QFETCH(QString, entry);
    QFETCH(int, answer);
    QFETCH(bool, agentOnPath);
    QFETCH(bool, entryStays);
    QFETCH(bool, terminated);
    QFETCH(bool, prefsShown);
    QFETCH(bool, launchError);

    // Nothing in the path is read as a placeholder.
    const QString path = this->path(QStringLiteral("s%1%@%d"));
    const QString target = path + QStringLiteral("-target");
    QVERIFY(makeEntry(entry, path));
    const QString otherAgentSocket = entry.startsWith(QLatin1String("link")) ? target : path;
    const ino_t otherAgentInode = m_otherAgent ? inodeAt(otherAgentSocket) : 0;

    m_alerts->answerNext(answer);
    // For an error alert that may follow: nobody answers that one either.
    m_alerts->answerNext(answer == int(platform::AlertAnswer::Unattended)
                             ? platform::AlertAnswer::Unattended
                             : platform::AlertAnswer::NoButton);
    // Before its alert the check has waited once, and has brought the application to the front.
    qsizetype pausesBeforeAlert = 0;
    int activationsBeforeAlert = 0;
    m_alerts->whileShown = [&](const AlertText &) {
        pausesBeforeAlert = m_fixture->pauses.size();
        activationsBeforeAlert = m_fixture->application.activations;
    };
    startController(path);

    QCOMPARE(m_alerts->shown.size(), 1);
    QCOMPARE(pausesBeforeAlert, 1);
    QCOMPARE(activationsBeforeAlert, 1);
    const AlertText &alert = m_alerts->shown.first();
    QCOMPARE(alert.title, SocketAlertTitle);
    QCOMPARE(alert.message, socketAlertMessage(path));
    QCOMPARE(alert.defaultButton, QStringLiteral("Overwrite"));
    QCOMPARE(alert.alternateButton, QStringLiteral("Quit Keyhaven"));
    QCOMPARE(alert.otherButton, QStringLiteral("Configure..."));

    QCOMPARE(m_controller->agent() != nullptr, agentOnPath);
    if (agentOnPath) {
        QCOMPARE(m_controller->agent()->authSocket(), std::optional(path));
        QVERIFY(platform::isSocketAtPath(path)); // the agent's own, now
    }
    QCOMPARE(!agentOnPath && QFileInfo::exists(path), entryStays);
    if (entry == QLatin1String("file") && entryStays)
        QCOMPARE(readFile(path), QByteArray("a user's file\n"));
    // What a link pointed to is never touched.
    if (entry == QLatin1String("link to file"))
        QCOMPARE(readFile(target), QByteArray("a user's file\n"));
    else if (entry == QLatin1String("link to socket"))
        QVERIFY(platform::isSocketAtPath(target));
    else if (entry == QLatin1String("link to directory"))
        QVERIFY(QFileInfo(target).isDir());
    // An agent that was already there keeps its socket and still answers on it.
    if (m_otherAgent) {
        QCOMPARE(m_otherAgent->state(), QProcess::Running);
        QCOMPARE(inodeAt(otherAgentSocket), otherAgentInode);
        QVERIFY(test::acceptsConnections(path));
    }
    QCOMPARE(hasQuit(), terminated);
    QCOMPARE(prefsWindowShown(), prefsShown);

    QVERIFY(test::runDeferredCalls());
    QCOMPARE(m_alerts->shown.size(), launchError ? 2 : 1);
    if (launchError) {
        QCOMPARE(m_alerts->shown.at(1).title, SocketAlertTitle);
        QVERIFY2(m_alerts->shown.at(1).message.contains(QStringLiteral("failed")),
                 qPrintable(m_alerts->shown.at(1).message));
        QCOMPARE(m_alerts->shown.at(1).defaultButton, QStringLiteral("Relaunch Agent"));
        // Nobody to answer it: the error is ignored, and Keyhaven runs on without an agent.
        QVERIFY(m_controller->agent() == nullptr);
        QCOMPARE(hasQuit(), terminated);
    }
}

void TestControllerAlerts::configureThenSaveChecksAgain()
{
    const QString path = this->path(QStringLiteral("agent.sock"));
    QVERIFY(test::makeStaleSocket(path));
    m_alerts->answerNext(platform::AlertAnswer::OtherButton); // "Configure..."
    startController(path);
    QVERIFY(m_controller->agent() == nullptr);
    QVERIFY(prefsWindowShown());

    // The user saves without a change: the start runs again, with its check.
    m_alerts->answerNext(platform::AlertAnswer::DefaultButton); // "Overwrite"
    prefs().savePrefs();
    QCOMPARE(m_alerts->shown.size(), 2);
    QCOMPARE(m_alerts->shown.at(1).message, socketAlertMessage(path));
    QVERIFY(m_controller->agent() != nullptr);
    QCOMPARE(m_controller->agent()->authSocket(), std::optional(path));
    QVERIFY(!prefsWindowShown());
}

void TestControllerAlerts::errorAlerts_data()
{
    QTest::addColumn<bool>("keychain");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("effect"); // restart, quit, configure or none

    QTest::newRow("agent, Relaunch Agent") << false << 1 << "restart";
    QTest::newRow("agent, Quit Keyhaven") << false << 0 << "quit";
    QTest::newRow("agent, Configure...") << false << -1 << "configure";
    QTest::newRow("agent, no answer") << false << -2 << "none";
    QTest::newRow("agent, unattended") << false << int(platform::AlertAnswer::Unattended) << "none";
    QTest::newRow("keychain, Relaunch Agent") << true << 1 << "restart";
    QTest::newRow("keychain, Quit Keyhaven") << true << 0 << "quit";
    QTest::newRow("keychain, Ignore") << true << -1 << "none";
    QTest::newRow("keychain, odd answer") << true << 7 << "none";
    QTest::newRow("keychain, unattended")
        << true << int(platform::AlertAnswer::Unattended) << "none";
}

void TestControllerAlerts::errorAlerts()
{
    QFETCH(bool, keychain);
    QFETCH(int, answer);
    QFETCH(QString, effect);

    // The agent picks its own socket, so that the relaunch meets no left-over one.
    startController(std::nullopt);
    QVERIFY(m_controller->agent() != nullptr);
    const pid_t firstPid = m_controller->agent()->agentPID();

    // Shown exactly as it arrives: never a format, never markup.
    const QString message = QStringLiteral("Failed: %@ %d %1 %s <b>x</b>\nsecond line");
    m_alerts->answerNext(answer);
    int activationsBeforeAlert = 0;
    m_alerts->whileShown = [&](const AlertText &) {
        activationsBeforeAlert = m_fixture->application.activations;
    };
    if (keychain)
        m_controller->dispatchKeychainError(message);
    else
        m_controller->dispatchAgentError(message);

    QCOMPARE(m_alerts->shown.size(), 1);
    const AlertText &alert = m_alerts->shown.first();
    QCOMPARE(alert.title,
             keychain ? QStringLiteral("Problem Accessing Keychain") : SocketAlertTitle);
    QCOMPARE(alert.message, message);
    QCOMPARE(activationsBeforeAlert, 1);
    QCOMPARE(alert.defaultButton, QStringLiteral("Relaunch Agent"));
    QCOMPARE(alert.alternateButton, QStringLiteral("Quit Keyhaven"));
    QCOMPARE(alert.otherButton,
             keychain ? QStringLiteral("Ignore") : QStringLiteral("Configure..."));

    const agent::SSHAgent *agent = m_controller->agent();
    QCOMPARE(hasQuit(), effect == QLatin1String("quit"));
    QCOMPARE(prefsWindowShown(), effect == QLatin1String("configure"));
    if (effect == QLatin1String("restart")) {
        QVERIFY(agent != nullptr);
        QVERIFY(agent->agentPID() != firstPid);
        QVERIFY(test::waitUntil([firstPid] { return !test::processIsAlive(firstPid); }));
    } else if (effect == QLatin1String("quit")) {
        QVERIFY(agent == nullptr); // will-terminate stopped it
        QVERIFY(test::waitUntil([firstPid] { return !test::processIsAlive(firstPid); }));
    } else {
        QVERIFY(agent != nullptr);
        QCOMPARE(agent->agentPID(), firstPid);
        QVERIFY(test::processIsAlive(firstPid));
    }
}

void TestControllerAlerts::twoErrorsFromOneStart_data()
{
    QTest::addColumn<int>("firstAnswer");
    QTest::addColumn<int>("expectedAlerts");
    QTest::newRow("first ignored") << int(platform::AlertAnswer::NoButton) << 2;
    // The relaunch fails again: its message comes after the second one of the first start.
    QTest::newRow("first relaunches") << int(platform::AlertAnswer::DefaultButton) << 3;
}

void TestControllerAlerts::twoErrorsFromOneStart()
{
    QFETCH(int, firstAnswer);
    QFETCH(int, expectedAlerts);

    startController(path(QStringLiteral("agent.sock")));
    QVERIFY(m_controller->agent() != nullptr);
    const pid_t pid = m_controller->agent()->agentPID();
    // The agent dies behind Keyhaven's back, and the new socket path cannot be used: one
    // restart then fails twice, at the stop and at the launch. The restart comes before the
    // event loop runs again, as one that is under way when the agent dies: the controller's own
    // watch of its agent does not see the end first.
    QVERIFY(test::signalProcess(pid, SIGTERM));
    QElapsedTimer clock;
    clock.start();
    while (QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)) && clock.elapsed() < 20000)
        QThread::msleep(5);
    QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    prefs().setExplicitSocketPath(path(QStringLiteral("missing folder/agent.sock")));

    m_alerts->answerNext(firstAnswer);
    for (int i = 1; i < expectedAlerts; ++i)
        m_alerts->answerNext(platform::AlertAnswer::NoButton);
    m_controller->agentRestartRequest({});
    QVERIFY(m_alerts->shown.isEmpty()); // not inside the restart

    QVERIFY(test::runDeferredCalls());
    QCOMPARE(m_alerts->shown.size(), expectedAlerts);
    QCOMPARE(m_alerts->maxUp, 1); // one at a time
    QVERIFY2(m_alerts->shown.at(0).message.startsWith(QStringLiteral("Unable to terminate")),
             qPrintable(m_alerts->shown.at(0).message));
    for (int i = 1; i < expectedAlerts; ++i) {
        QCOMPARE(m_alerts->shown.at(i).title, SocketAlertTitle);
        QVERIFY2(m_alerts->shown.at(i).message.contains(QStringLiteral("failed")),
                 qPrintable(m_alerts->shown.at(i).message));
    }
    QVERIFY(m_controller->agent() == nullptr);
}

void TestControllerAlerts::endedAgentThatCannotStartAgainIsReported()
{
    const QString folder = path(QStringLiteral("agent"));
    QVERIFY(QDir().mkdir(folder));
    startController(folder + QStringLiteral("/agent.sock"));
    QVERIFY(m_controller->agent() != nullptr);
    const pid_t pid = m_controller->agent()->agentPID();

    // The agent is killed, and its path can no longer take a socket (a file stands where its
    // folder was) before Keyhaven comes to start it again.
    const posix::UniqueFd agent = test::openPidfd(pid);
    QVERIFY(test::signalProcess(pid, SIGKILL));
    QVERIFY(test::waitForEnd(agent.get(), 20000));
    QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(test::writeFile(folder, "not a folder"));
    m_alerts->answerNext(platform::AlertAnswer::NoButton);
    // The controller sees the end once the event loop runs, and acts on it later still.
    QVERIFY(test::waitUntil([&] {
        return platform::DeferredQueue::mainQueue().hasPendingCalls() || !m_alerts->shown.isEmpty();
    }));
    QVERIFY(test::runDeferredCalls());

    // One alert says what happened: the end, then what the relaunch met.
    QCOMPARE(m_alerts->shown.size(), 1);
    const AlertText &alert = m_alerts->shown.first();
    QCOMPARE(alert.title, SocketAlertTitle);
    const QString told = QStringLiteral("ssh-agent (process %1) ended unexpectedly, and starting "
                                        "it again failed:\nAttempt to launch \"")
                             .arg(pid);
    QVERIFY2(alert.message.startsWith(told), qPrintable(alert.message));
    QCOMPARE(alert.defaultButton, QStringLiteral("Relaunch Agent"));
    QCOMPARE(alert.alternateButton, QStringLiteral("Quit Keyhaven"));
    QCOMPARE(alert.otherButton, QStringLiteral("Configure..."));
    QVERIFY(m_controller->agent() == nullptr);
}

QTEST_MAIN(TestControllerAlerts)
#include "tst_controller_alerts.moc"
