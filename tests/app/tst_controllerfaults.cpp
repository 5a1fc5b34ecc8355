// The controller and the whole application under stress and failure: many restarts in a row, a
// quit while keys are loading, and the Secret Service gone in the middle of a session.

#include "platform/Application.h"
#include "support/ControllerFixture.h"
#include "support/Keyring.h"
#include "support/ProgramSupport.h"
#include "support/SshKeys.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace keyhaven;
using test::childrenOf;
using test::sessionProcesses;
using namespace Qt::StringLiterals;

namespace {

// Each open descriptor of this process and what it refers to.
QStringList openDescriptors()
{
    QStringList descriptors;
    const QDir fds(u"/proc/self/fd"_s);
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot, QDir::Name))
        descriptors << fd + u" -> "_s + QFile::symLinkTarget(fds.filePath(fd));
    // The listing's own descriptor is among them, under a number that may change.
    descriptors.removeIf([](const QString &d) { return d.contains(u"/proc/"_s); });
    return descriptors;
}

} // namespace

class TestControllerFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void manyRestartsLeaveOneAgentAndNoLeaks_data();
    void manyRestartsLeaveOneAgentAndNoLeaks();
    void sigtermWhileKeysLoadStopsAgentAndRemovesEnvFile();
    // Last: it ends the session's keyring for good.
    void secretServiceGoneIsReportedAndAgentRuns();

private:
    void post(const QString &name) { m_fixture->post(name); }
    QString path(const QString &name) const { return m_fixture->path(name); }

    std::unique_ptr<test::ControllerFixture> m_fixture;
    app::Controller *m_controller = nullptr;
    test::OwnedProcesses m_processes;
};

void TestControllerFaults::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestControllerFaults::init()
{
    m_fixture = std::make_unique<test::ControllerFixture>();
    QVERIFY(m_fixture->isValid());
    m_fixture->prefs().setExplicitSocketPath(std::nullopt);
    m_controller = &m_fixture->makeController();
}

void TestControllerFaults::cleanup()
{
    m_processes.clear();
    const bool agentsEnded = m_fixture->finish();
    m_fixture.reset();
    // No passphrases are left for the next test to load.
    test::clearItems({{u"service"_s, u"ssh-agent"_s}});
    // Whatever a failed test left, so that the next one counts agents of its own.
    for (pid_t pid : sessionProcesses("ssh-agent"))
        test::signalProcess(pid, SIGTERM);
    QVERIFY(agentsEnded);
}

void TestControllerFaults::manyRestartsLeaveOneAgentAndNoLeaks_data()
{
    QTest::addColumn<bool>("configuredSocket");
    QTest::addColumn<int>("restarts");
    QTest::newRow("agent's own socket") << false << 200;
    // Each start first checks that the path is free, and the agent just stopped may still be
    // removing its socket.
    QTest::newRow("configured socket") << true << 5;
}

void TestControllerFaults::manyRestartsLeaveOneAgentAndNoLeaks()
{
    QFETCH(bool, configuredSocket);
    QFETCH(int, restarts);
    if (configuredSocket)
        m_fixture->prefs().setExplicitSocketPath(path(u"restarts.sock"_s));

    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_controller->agent());
    // Once more before counting, so that whatever is opened once per process (the bus
    // connection of the keychain search) is already there.
    post(prefs::AgentRestartRequestNotification);
    const QStringList descriptorsBefore = openDescriptors();

    for (int i = 0; i < restarts; ++i) {
        post(prefs::AgentRestartRequestNotification);
        QVERIFY(m_controller->agent());
        QVERIFY(m_controller->agent()->isValid());
    }
    QVERIFY(test::runDeferredCalls());
    QCOMPARE(m_fixture->alerts.shown.size(), 0);

    const pid_t last = m_controller->agent()->agentPID();
    QVERIFY(test::processIsAlive(last));
    QVERIFY2(test::waitUntil([&] { return sessionProcesses("ssh-agent").size() == 1; }),
             qPrintable(u"agents: %1"_s.arg(sessionProcesses("ssh-agent").size())));
    QCOMPARE(sessionProcesses("ssh-agent"), QList<pid_t>{last});
    // Every program run on the way has been waited for: no child, not even a zombie.
    QCOMPARE(childrenOf(::getpid()), QList<pid_t>());
    // No descriptor that was not open before the restarts. One that was and has closed since is
    // no leak: a restart's own work (a child's standard streams, a file being written) may still
    // have been under way when the first count was taken on a loaded machine.
    for (const QString &descriptor : openDescriptors())
        QVERIFY2(descriptorsBefore.contains(descriptor),
                 qPrintable(u"%1 (before: %2)"_s.arg(descriptor, descriptorsBefore.join(u", "_s))));
}

void TestControllerFaults::sigtermWhileKeysLoadStopsAgentAndRemovesEnvFile()
{
    // Many keys with passphrases in the keyring. One key made once, copied under many names:
    // each copy is one run of ssh-add.
    const QByteArray passphrase = "loading takes a while";
    const QString keys = path(u"keys"_s);
    QVERIFY(QDir().mkpath(keys));
    const QString first = keys + u"/id_0"_s;
    QVERIFY(test::makeKey(first, {u"ed25519"_s, QString::fromUtf8(passphrase), u"kh-load"_s}));
    constexpr int KeyCount = 16;
    for (int i = 0; i < KeyCount; ++i) {
        const QString path = keys + u"/id_%1"_s.arg(i);
        if (i > 0) {
            QVERIFY(QFile::copy(first, path));
            QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        }
        QVERIFY(test::storePassphrase(path, passphrase));
    }

    const QString socket = path(u"loading.sock"_s);
    const QString envFile = path(u"agent.env"_s);
    QVERIFY(test::configureAgent(socket, envFile));

    QProcess *keyhaven = m_processes.make();
    keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    keyhaven->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyhaven->start();
    QVERIFY(keyhaven->waitForStarted());
    const auto keyhavenPid = static_cast<pid_t>(keyhaven->processId());

    // The quit comes while ssh-add runs.
    QVERIFY(test::waitUntil([&] { return !childrenOf(keyhavenPid, "ssh-add").isEmpty(); }));
    const QList<pid_t> agents = sessionProcesses("ssh-agent");
    QCOMPARE(agents.size(), 1);
    QVERIFY(test::signalProcess(keyhavenPid, SIGTERM));

    QVERIFY(keyhaven->waitForFinished(120000));
    QCOMPARE(keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(keyhaven->exitCode(), 0);
    // The agent was asked to stop before Keyhaven exited, and the file was removed by then.
    QVERIFY(!QFileInfo::exists(envFile));
    QVERIFY(test::waitUntil([&] { return !test::processIsAlive(agents.first()); }));
    QVERIFY(test::waitUntil([&] { return !QFileInfo::exists(socket); }));
}

void TestControllerFaults::secretServiceGoneIsReportedAndAgentRuns()
{
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(test::runDeferredCalls());
    QCOMPARE(m_fixture->alerts.shown.size(), 0);

    const QList<pid_t> keyrings = sessionProcesses("gnome-keyring-d");
    QCOMPARE(keyrings.size(), 1);
    QVERIFY(test::signalProcess(keyrings.first(), SIGKILL));
    QVERIFY(test::waitUntil([&] { return !test::processIsAlive(keyrings.first()); }));

    post(prefs::AgentRestartRequestNotification);
    QVERIFY(test::runDeferredCalls());
    QCOMPARE(m_fixture->alerts.shown.size(), 1);
    QCOMPARE(m_fixture->alerts.shown.first().title, u"Problem Accessing Keychain"_s);
    QCOMPARE(m_fixture->alerts.shown.first().message,
             u"Unable to search keychain(s) for ssh-agent keys."_s);
    // Without its keys, but running.
    QVERIFY(m_controller->agent());
    QVERIFY(m_controller->agent()->isValid());
    QVERIFY(test::processIsAlive(m_controller->agent()->agentPID()));
}

QTEST_MAIN(TestControllerFaults)
#include "tst_controllerfaults.moc"
