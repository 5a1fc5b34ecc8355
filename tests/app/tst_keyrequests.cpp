// The running Keyhaven's side of the key requests, with this process as the running Keyhaven: its
// bus service on the fixture's session bus and its key requests over a real ssh-agent, the
// fixture's keyring and the real ssh-add and ssh-keygen. The requests come from the real command
// line, from a bus connection of the test's own, and (for a caller of another user) from a client
// started with setpriv.

#include "app/KeyRequests.h"
#include "keys/Background.h"
#include "keys/KeyEnrollment.h"
#include "keys/KeyLimitsStore.h"
#include "keys/KeySession.h"
#include "keys/KeyTestSupport.h"
#include "keys/Passphrase.h"
#include "platform/UserDefaults.h"
#include "prefs/KeysPane.h"
#include "prefs/KeysPaneDriver.h"
#include "session/SessionBus.h"
#include "support/LogCapture.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

using keyhaven::app::KeyRequests;
using keyhaven::keys::KeySession;
using keyhaven::session::SessionBusService;
using keyhaven::test::KeysPaneDriver;
using keyhaven::test::storedSecrets;
using Run = keyhaven::test::CommandRun;
using namespace Qt::StringLiterals;
namespace posix = keyhaven::posix;

Q_DECLARE_METATYPE(KeySession::Activity)

namespace {

// A pipe whose read end goes with a request; the passphrase is written to the other end, which
// stays open (the passphrase never ends) until `close()`.
struct PassphrasePipe
{
    posix::UniqueFd readEnd;
    posix::UniqueFd writeEnd;
};

PassphrasePipe makePipe(const QByteArray &written, bool closed)
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    PassphrasePipe pipe{posix::UniqueFd(ends[0]), posix::UniqueFd(ends[1])};
    if (::write(pipe.writeEnd.get(), written.constData(), size_t(written.size())) != written.size())
        return {};
    if (closed)
        pipe.writeEnd.reset();
    return pipe;
}

const QString StalledMessage = u"The passphrase did not arrive in time: its pipe was not closed."_s;

} // namespace

class TestKeyRequests : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void keysTabFollowsTheCommandLine_data();
    void keysTabFollowsTheCommandLine();
    void requestsDoNotWaitBehindStalledAdditions();
    void stalledPassphraseIsRefusedWithinItsBound();
    void busyMainThreadIsToldInWords_data();
    void busyMainThreadIsToldInWords();
    void anotherUserIsRefusedByEveryMethod();
    void pathFromTheBusIsLoggedOnOneLine();

private:
    // Makes this process the running Keyhaven, with these limits for its key requests.
    bool startService(KeyRequests::Limits limits = {});
    void stopService();
    // Runs the real command line; meanwhile this process answers its requests.
    Run run(const QStringList &arguments, const QByteArray &input = {});
    // Sends AddKey from the test's own connection, with the pipe's read end.
    QDBusPendingCall sendAddKey(const QString &path, const PassphrasePipe &pipe);
    static QString ssh(const QString &name) { return QDir::home().filePath(u".ssh/"_s + name); }

    std::unique_ptr<keyhaven::test::TestAgent> m_agent;
    std::unique_ptr<KeySession> m_session;
    std::unique_ptr<KeyRequests> m_requests;
    std::unique_ptr<SessionBusService> m_service;
    int m_configured = 0;
};

void TestKeyRequests::initTestCase()
{
    using keyhaven::test::makeKey;
    QVERIFY(makeKey(ssh(u"id_ed25519"_s), {u"ed25519"_s, u"correct horse"_s, u"kh-ed25519"_s}));
    QVERIFY(makeKey(ssh(u"id_plain"_s), {u"ed25519"_s, QString(), u"kh-plain"_s}));
    m_agent = std::make_unique<keyhaven::test::TestAgent>(QDir::home().filePath(u"agent.sock"_s));
    QVERIFY(m_agent->isRunning());
}

void TestKeyRequests::init()
{
    QVERIFY(keyhaven::test::clearKeyring());
    QVERIFY(m_agent->removeAllKeys());
    m_session = std::make_unique<KeySession>();
    m_session->setAgentSocket(m_agent->socket());
}

void TestKeyRequests::cleanup()
{
    stopService();
    m_session.reset();
}

void TestKeyRequests::cleanupTestCase()
{
    m_agent.reset();
    keyhaven::test::clearKeyring();
}

bool TestKeyRequests::startService(KeyRequests::Limits limits)
{
    m_requests = std::make_unique<KeyRequests>(
        *m_session, keyhaven::platform::UserDefaults::standard(), limits);
    m_configured = 0;
    m_service = std::make_unique<SessionBusService>([this] { ++m_configured; });
    m_service->setKeyRequests(m_requests->handlers());
    return m_service->claim() == SessionBusService::Claim::Owned;
}

void TestKeyRequests::stopService()
{
    m_service.reset();
    // Every job has replied (and let go of the requests) before they go.
    QVERIFY(keyhaven::keys::waitForBackgroundJobs(60000));
    m_requests.reset();
}

Run TestKeyRequests::run(const QStringList &arguments, const QByteArray &input)
{
    return keyhaven::test::runCommand(QStringLiteral(KEYHAVEN_EXECUTABLE), arguments, input,
                                      std::nullopt);
}

QDBusPendingCall TestKeyRequests::sendAddKey(const QString &path, const PassphrasePipe &pipe)
{
    // A connection of its own: a call on the service's own would not go through the bus.
    QDBusConnection client =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, u"keyhaven-test-client"_s);
    QDBusMessage call = QDBusMessage::createMethodCall(
        keyhaven::session::bus::ServiceName, keyhaven::session::bus::ObjectPath,
        keyhaven::session::bus::InterfaceName, u"AddKey"_s);
    call << path << QVariant::fromValue(QDBusUnixFileDescriptor(pipe.readEnd.get()));
    return client.asyncCall(call, 120000);
}

void TestKeyRequests::keysTabFollowsTheCommandLine_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("stored");  // the Passphrase cell afterwards
    QTest::addColumn<QString>("inAgent"); // the Agent cell afterwards
    QTest::newRow("--add-key") << u"--add-key"_s << u"Stored"_s << u"Loaded"_s;
    QTest::newRow("--forget-key") << u"--forget-key"_s << u"Not stored"_s << u"Not loaded"_s;
}

void TestKeyRequests::keysTabFollowsTheCommandLine()
{
    QFETCH(QString, option);
    QFETCH(QString, stored);
    QFETCH(QString, inAgent);
    QVERIFY(startService());
    const QString key = ssh(u"id_ed25519"_s);
    if (option == u"--forget-key"_s) {
        QVERIFY(keyhaven::keys::KeyEnrollment(m_agent->socket())
                    .add(key, keyhaven::keys::Passphrase(u"correct horse"_s))
                    .ok);
    }
    KeysPaneDriver pane(*m_session);
    QVERIFY(pane.showKeys());
    QVERIFY(pane.cell(key, KeysPaneDriver::Passphrase) != stored);

    // The page is open while the command line acts through this Keyhaven.
    QSignalSpy updated(pane.prefs().keysPane(), &keyhaven::prefs::KeysPane::listUpdated);
    const Run result = run({option, key}, "correct horse\n");
    QVERIFY2(result.exitCode == 0, result.errors.constData());
    QVERIFY(!updated.isEmpty() || updated.wait(30000));
    QCOMPARE(pane.cell(key, KeysPaneDriver::Passphrase), stored);
    QCOMPARE(pane.cell(key, KeysPaneDriver::Agent), inAgent);
}

void TestKeyRequests::requestsDoNotWaitBehindStalledAdditions()
{
    // Additions whose passphrases do not come for as long as this test runs.
    KeyRequests::Limits limits;
    limits.passphrase = std::chrono::minutes(2);
    QVERIFY(startService(limits));
    std::vector<PassphrasePipe> pipes;
    std::vector<std::unique_ptr<QDBusPendingCallWatcher>> additions;
    for (int i = 0; i < limits.additions + 2; ++i) {
        pipes.push_back(makePipe({}, false));
        QVERIFY(pipes.back().readEnd.isValid());
        additions.push_back(std::make_unique<QDBusPendingCallWatcher>(
            sendAddKey(ssh(u"id_plain"_s), pipes.back())));
    }
    const auto finished = [&] {
        return std::count_if(additions.begin(), additions.end(),
                             [](const auto &call) { return call->isFinished(); });
    };
    // Those beyond the bound are refused at once.
    QVERIFY(keyhaven::test::waitUntil([&] { return finished() == 2; }));
    for (const auto &call : additions) {
        if (call->isFinished())
            QCOMPARE(call->error().name(), u"org.keyhaven.Keyhaven.Error.Busy.TooManyRequests"_s);
    }

    // Meanwhile a listing and a removal are answered, while the additions still wait.
    const Run listed = run({u"--list-keys"_s});
    QVERIFY2(listed.exitCode == 0, listed.errors.constData());
    QVERIFY(listed.output.contains(ssh(u"id_plain"_s).toUtf8()));
    const Run forgotten = run({u"--forget-key"_s, ssh(u"id_ed25519"_s)});
    QCOMPARE(forgotten.exitCode, 1);
    QVERIFY(forgotten.errors.contains("The keyring holds no passphrase"));
    QCOMPARE(finished(), 2);

    // The passphrases end (empty: the key has none), and the additions go on.
    for (PassphrasePipe &pipe : pipes)
        pipe.writeEnd.reset();
    QVERIFY(keyhaven::test::waitUntil([&] { return finished() == qsizetype(additions.size()); },
                                      60000));
    QCOMPARE(storedSecrets(ssh(u"id_plain"_s)), QByteArrayList{QByteArray()});
}

void TestKeyRequests::stalledPassphraseIsRefusedWithinItsBound()
{
    QVERIFY(startService());
    const PassphrasePipe pipe = makePipe("correct horse", false);
    QElapsedTimer timer;
    timer.start();
    QDBusPendingCallWatcher addition(sendAddKey(ssh(u"id_ed25519"_s), pipe));
    QVERIFY(keyhaven::test::waitUntil([&] { return addition.isFinished(); }, 60000));
    const qint64 tookMs = timer.elapsed();
    QCOMPARE(addition.error().name(), keyhaven::session::busError::KeyRefused);
    QCOMPARE(addition.error().message(), StalledMessage);
    // About two seconds; a bound that a loaded machine meets.
    QVERIFY2(tookMs < 6000, qPrintable(u"refused after %1 ms"_s.arg(tookMs)));
    QCOMPARE(storedSecrets(ssh(u"id_ed25519"_s)), QByteArrayList());
}

void TestKeyRequests::busyMainThreadIsToldInWords_data()
{
    QTest::addColumn<KeySession::Activity>("activity");
    QTest::addColumn<QByteArray>("words");
    using Activity = KeySession::Activity;
    QTest::newRow("the agent's start")
        << Activity::StartingAgent << QByteArray("Keyhaven is starting its agent.");
    QTest::newRow("the keyring's search")
        << Activity::ReadingKeyring
        << QByteArray("Keyhaven is waiting for the keyring, which may be asking you to unlock "
                      "it. It goes on once that is answered");
    QTest::newRow("key loading") << Activity::LoadingKeys
                                 << QByteArray("Keyhaven is loading the keys into its agent.");
    QTest::newRow("an alert") << Activity::ShowingAlert
                              << QByteArray("Keyhaven is showing an alert and waits for your "
                                            "answer. It goes on once that is answered");
}

void TestKeyRequests::busyMainThreadIsToldInWords()
{
    QFETCH(KeySession::Activity, activity);
    QFETCH(QByteArray, words);
    QVERIFY(startService());
    const QString key = ssh(u"id_ed25519"_s);
    QVERIFY(keyhaven::test::storePassphrase(key, "correct horse"));
    {
        // As the controller's work holds the main thread (the event loop still runs here).
        const KeySession::ActivityScope busy(*m_session, activity);
        for (const QStringList &arguments :
             {QStringList{u"--list-keys"_s}, QStringList{u"--forget-key"_s, key},
              QStringList{u"--add-key"_s, ssh(u"id_plain"_s)},
              QStringList{u"--key-policy"_s, key, u"--confirm"_s}}) {
            const Run result = run(arguments);
            QCOMPARE(result.exitCode, 3);
            QCOMPARE(result.output, QByteArray());
            QVERIFY2(result.errors.startsWith("keyhaven: " + words), result.errors.constData());
            QVERIFY2(result.tookMs < 5000, qPrintable(u"%1 ms"_s.arg(result.tookMs)));
        }
        // Nothing was done: each request had ended when its answer came.
        QCOMPARE(storedSecrets(key), QByteArrayList{"correct horse"});
        QCOMPARE(storedSecrets(ssh(u"id_plain"_s)), QByteArrayList());
        QVERIFY(keyhaven::keys::KeyLimitsStore(keyhaven::platform::UserDefaults::standard())
                    .limits(key)
                    .isEmpty());
    }
    // Free again, it answers.
    const Run listed = run({u"--list-keys"_s});
    QVERIFY2(listed.exitCode == 0, listed.errors.constData());
}

void TestKeyRequests::anotherUserIsRefusedByEveryMethod()
{
    if (::geteuid() != 0)
        QSKIP("Only root can run a client as another user here (setpriv --reuid)");
    QVERIFY(startService());
    const QString key = ssh(u"id_ed25519"_s);
    QVERIFY(keyhaven::test::storePassphrase(key, "correct horse"));
    // Every method, once each, from a bus client of its own; what each call came to.
    const QString client = uR"py(
import os, sys
import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
read_end, write_end = os.pipe()
os.write(write_end, b"correct horse")
os.close(write_end)
calls = [
    ("Configure", None, None),
    ("AddKey", GLib.Variant("(sh)", (sys.argv[1], 0)), Gio.UnixFDList.new_from_array([read_end])),
    ("SetKeyLimits", GLib.Variant("(sbxas)", (sys.argv[1], sys.argv[2] == "confirm", 0, [])),
     None),
    ("ForgetKey", GLib.Variant("(s)", (sys.argv[1],)), None),
    ("ListKeys", None, None),
    ("WaitingFor", None, None),
]
for name, arguments, fds in calls:
    try:
        bus.call_with_unix_fd_list_sync(
            "org.keyhaven.Keyhaven", "/org/keyhaven/Keyhaven", "org.keyhaven.Keyhaven", name,
            arguments, None, Gio.DBusCallFlags.NO_AUTO_START, 60000, fds, None)
        print(name, "answered")
    except GLib.Error as error:
        print(name, Gio.DBusError.get_remote_error(error))
)py"_s;
    const auto callAll = [&](bool asAnotherUser) {
        QProcess process;
        // Another user would set "confirm", this one no limits at all.
        QStringList command{u"/usr/bin/python3"_s, u"-c"_s, client, key,
                            asAnotherUser ? u"confirm"_s : u"none"_s};
        if (asAnotherUser) {
            // Allowed on the fixture's bus; the capability lets it reach the bus's socket.
            command = QStringList{u"--reuid=nobody"_s,
                                  u"--regid=nogroup"_s,
                                  u"--clear-groups"_s,
                                  u"--inh-caps=+dac_override"_s,
                                  u"--ambient-caps=+dac_override"_s,
                                  u"--"_s} +
                      command;
            command.prepend(u"setpriv"_s);
        }
        process.start(command.takeFirst(), command);
        if (!keyhaven::test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                       120000))
            process.kill();
        process.waitForFinished();
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    };

    const QString denied = u"org.freedesktop.DBus.Error.AccessDenied"_s;
    QCOMPARE(
        callAll(true),
        u"Configure %1\nAddKey %1\nSetKeyLimits %1\nForgetKey %1\nListKeys %1\nWaitingFor %1\n"_s
            .arg(denied));
    // Nothing was done: the refusals came before any handler ran.
    QCOMPARE(m_configured, 0);
    QCOMPARE(storedSecrets(key), QByteArrayList{"correct horse"});
    QCOMPARE(keyhaven::test::agentKeyComments(m_agent->socket()), QStringList());
    QVERIFY(keyhaven::keys::KeyLimitsStore(keyhaven::platform::UserDefaults::standard())
                .limits(key)
                .isEmpty());

    // The same client as this user is answered, and acts.
    QCOMPARE(callAll(false), u"Configure answered\nAddKey answered\nSetKeyLimits answered\n"
                             u"ForgetKey answered\nListKeys answered\nWaitingFor answered\n"_s);
    QCOMPARE(m_configured, 1);
    QCOMPARE(storedSecrets(key), QByteArrayList());
}

void TestKeyRequests::pathFromTheBusIsLoggedOnOneLine()
{
    QVERIFY(startService());
    keyhaven::test::LogCapture log(QtWarningMsg);
    const QString path = u"/nowhere/id_key\nKey added: /forged"_s;
    const PassphrasePipe pipe = makePipe("x", true);
    QDBusPendingCallWatcher addition(sendAddKey(path, pipe));
    QVERIFY(keyhaven::test::waitUntil([&] { return addition.isFinished(); }, 60000));
    QCOMPARE(addition.error().name(), keyhaven::session::busError::KeyRefused);
    // Logged before the answer went: one entry, on one line.
    const QStringList lines = log.lines.filter(u"Key not added: "_s);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(u"Key not added: /nowhere/id_key\\nKey added: /forged: "_s),
             qPrintable(lines.first()));
    QVERIFY2(!lines.first().contains(u'\n'), qPrintable(lines.first()));
}

QTEST_MAIN(TestKeyRequests)
#include "tst_keyrequests.moc"
