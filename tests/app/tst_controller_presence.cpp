// Keys only while the user is there: the controller with a real agent, the session's keyring and
// a presence monitor that listens to stand-ins of a screen saver and logind.

#include "platform/Application.h"
#include "session/PresenceMonitor.h"
#include "support/ControllerFixture.h"
#include "support/Keyring.h"
#include "support/LogCapture.h"
#include "support/PresenceSupport.h"
#include "support/SshKeys.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>

using namespace keyhaven;
using session::PresenceMonitor;
using namespace Qt::StringLiterals;

namespace {

// The comments of the agent's keys in the agent's order (the order they were added in).
QStringList agentKeysInOrder(const QString &socket)
{
    QProcess list;
    QProcessEnvironment environment;
    environment.insert(u"SSH_AUTH_SOCK"_s, socket);
    list.setProcessEnvironment(environment);
    list.start(u"/usr/bin/ssh-add"_s, {u"-l"_s});
    if (!list.waitForFinished(20000))
        return {u"<not reached>"_s};
    QStringList comments;
    for (const QByteArray &line : list.readAllStandardOutput().split('\n')) {
        // "256 SHA256:... comment (ED25519)"; an empty agent says so in a line of its own.
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() >= 3 && fields.at(1).startsWith("SHA256:"))
            comments << QString::fromUtf8(fields.at(2));
    }
    return comments;
}

bool addByHand(const QString &socket, const QString &key)
{
    QProcess add;
    QProcessEnvironment environment;
    environment.insert(u"SSH_AUTH_SOCK"_s, socket);
    add.setProcessEnvironment(environment);
    add.start(u"/usr/bin/ssh-add"_s, {key});
    return add.waitForFinished(20000) && add.exitCode() == 0;
}

} // namespace

class TestControllerPresence : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void lockRemovesEveryKeyUnlockBringsTheKeyringsBack_data();
    void lockRemovesEveryKeyUnlockBringsTheKeyringsBack();
    void lockDuringLoadingStopsIt();
    void suspendRemovesTheKeysBeforeTheMachineSleeps();
    void switchedOffKeysStay();

private:
    QString path(const QString &name) const { return m_fixture->path(name); }
    QString socket() const { return path(u"agent.sock"_s); }
    // Three keys with passphrases in the keyring, stored in this order.
    void storeKeys(const QStringList &names, int slowIndex = -1);
    // The order in which the keychain store hands out its items: the order the keys load in.
    QStringList storeOrder() const;
    void launch();

    test::PrivateSystemBus m_systemBus;
    QDBusConnection m_testSystemBus{QString()};
    std::unique_ptr<test::PresencePeer> m_screenSaver;
    std::unique_ptr<test::PresencePeer> m_logind;
    std::unique_ptr<test::ControllerFixture> m_fixture;
    std::unique_ptr<PresenceMonitor> m_monitor;
    QMap<QString, QString> m_comments; // by key path
};

void TestControllerPresence::initTestCase()
{
    QVERIFY(m_systemBus.start());
    m_testSystemBus = m_systemBus.connect(u"test"_s);
    QVERIFY(m_testSystemBus.isConnected());
}

void TestControllerPresence::init()
{
    m_screenSaver = std::make_unique<test::PresencePeer>(QStringLiteral(KEYHAVEN_PRESENCE_PEER));
    m_logind = std::make_unique<test::PresencePeer>(QStringLiteral(KEYHAVEN_PRESENCE_PEER));
    QVERIFY(m_screenSaver->startScreenSaver(session::presence::FreedesktopScreenSaver,
                                            u"/ScreenSaver"_s));
    QVERIFY(m_logind->startLogind(m_testSystemBus));

    m_fixture = std::make_unique<test::ControllerFixture>();
    QVERIFY(m_fixture->isValid());
    QVERIFY(test::clearKeyring());
    m_fixture->prefs().setExplicitSocketPath(socket());

    const test::PrivateSystemBus &bus = m_systemBus;
    m_monitor = std::make_unique<PresenceMonitor>(PresenceMonitor::sessionBus(),
                                                  [&bus] { return bus.connect(u"monitor"_s); });
    QSignalSpy ready(m_monitor.get(), &PresenceMonitor::ready);
    m_monitor->start();
    QVERIFY(ready.wait(20000));
    m_fixture->makeController({}, m_monitor.get());
}

void TestControllerPresence::cleanup()
{
    QVERIFY(m_fixture->finish());
    m_fixture.reset();
    m_monitor.reset();
    m_screenSaver.reset();
    m_logind.reset();
    m_comments.clear();
    QVERIFY(test::clearKeyring());
}

void TestControllerPresence::storeKeys(const QStringList &names, int slowIndex)
{
    for (int i = 0; i < names.size(); ++i) {
        const QString key = path(names.at(i));
        test::KeyOptions options{u"ed25519"_s, u"pass "_s + names.at(i), u"kh-"_s + names.at(i)};
        // Many rounds of the key derivation: ssh-add works on the slow key for a while.
        options.rounds = i == slowIndex ? 100 : 0;
        QVERIFY(test::makeKey(key, options));
        QVERIFY(test::storePassphrase(key, options.passphrase.toUtf8()));
        m_comments.insert(key, options.comment);
    }
}

QStringList TestControllerPresence::storeOrder() const
{
    // The keychain store hands out its accounts by path.
    return m_comments.values();
}

void TestControllerPresence::launch()
{
    m_fixture->post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_fixture->controller().agent());
}

void TestControllerPresence::lockRemovesEveryKeyUnlockBringsTheKeyringsBack_data()
{
    QTest::addColumn<QString>("lockSource");
    QTest::addColumn<QString>("lockMethod");
    QTest::addColumn<QVariantList>("lockArguments");
    QTest::addColumn<QString>("unlockMethod");
    QTest::addColumn<QVariantList>("unlockArguments");

    QTest::newRow("screen saver") << u"screensaver"_s << u"SetActive"_s << QVariantList{true}
                                  << u"SetActive"_s << QVariantList{false};
    QTest::newRow("logind") << u"logind"_s << u"Lock"_s << QVariantList() << u"SetLockedHint"_s
                            << QVariantList{false};
}

void TestControllerPresence::lockRemovesEveryKeyUnlockBringsTheKeyringsBack()
{
    QFETCH(QString, lockSource);
    QFETCH(QString, lockMethod);
    QFETCH(QVariantList, lockArguments);
    QFETCH(QString, unlockMethod);
    QFETCH(QVariantList, unlockArguments);
    test::PresencePeer &source = lockSource == u"logind"_s ? *m_logind : *m_screenSaver;

    storeKeys({u"one"_s, u"two"_s, u"three"_s});
    QVERIFY(test::makeKey(path(u"by-hand"_s), {u"ed25519"_s, QString(), u"kh-by-hand"_s}));
    launch();
    const QStringList order = storeOrder();
    QCOMPARE(agentKeysInOrder(socket()), order);
    QVERIFY(addByHand(socket(), path(u"by-hand"_s)));
    QVERIFY(test::runDeferredCalls());
    QVERIFY(m_fixture->alerts.shown.isEmpty());

    test::LogCapture log;
    QSignalSpy keysChanged(&m_fixture->keySession(), &keys::KeySession::keysChanged);
    QVERIFY(source.act(lockMethod, lockArguments));
    // Within a second of the lock, no key is left, not even the one added by hand.
    QVERIFY(test::waitUntil([&] { return agentKeysInOrder(socket()).isEmpty(); }, 1000));
    QCOMPARE(log.lines, QStringList{u"Session locked: removed 4 keys from the agent"_s});
    QCOMPARE(keysChanged.size(), 1);

    // Back: the keyring's keys, in the keyring's order, without a prompt; the one added by hand
    // stays out.
    QVERIFY(source.act(unlockMethod, unlockArguments));
    QVERIFY(test::waitUntil([&] { return agentKeysInOrder(socket()) == order; }));
    QVERIFY(test::runDeferredCalls());
    QCOMPARE(log.lines.value(1), u"Session unlocked: loaded 3 of 3 keys from the keyring"_s);
    QCOMPARE(log.lines.size(), 2);
    QCOMPARE(keysChanged.size(), 2);
    QVERIFY(m_fixture->alerts.shown.isEmpty());
}

void TestControllerPresence::lockDuringLoadingStopsIt()
{
    storeKeys({u"first"_s, u"slow"_s, u"last"_s}, 1);
    const QStringList order = storeOrder();
    const int slow = order.indexOf(u"kh-slow"_s);
    QVERIFY(slow >= 0);
    // The screen locks while ssh-add works on the slow key.
    QVERIFY(m_screenSaver->act(u"ActWhenRunning"_s, {path(u"slow"_s), u"SetActive"_s, true}));

    launch();
    test::LogCapture log;
    // The load has returned without the keys after the slow one; the lock's removal comes next,
    // from the event loop.
    QCOMPARE(agentKeysInOrder(socket()), order.mid(0, slow));
    QCOMPARE(m_fixture->keySession().loadErrors(), (QMap<QString, QString>()));
    QVERIFY(test::waitUntil([&] { return agentKeysInOrder(socket()).isEmpty(); }));

    QVERIFY(m_screenSaver->act(u"SetActive"_s, {false}));
    QVERIFY(test::waitUntil([&] { return agentKeysInOrder(socket()) == order; }, 120000));
    QVERIFY(test::runDeferredCalls());
    QVERIFY(m_fixture->alerts.shown.isEmpty()); // the stopped key was no failure
    QCOMPARE(log.lines.value(0), u"Session locked: removed %1 keys from the agent"_s.arg(slow));
    QCOMPARE(log.lines.value(1), u"Session unlocked: loaded 3 of 3 keys from the keyring"_s);
}

void TestControllerPresence::suspendRemovesTheKeysBeforeTheMachineSleeps()
{
    storeKeys({u"one"_s, u"two"_s});
    launch();
    const QStringList order = storeOrder();
    QCOMPARE(agentKeysInOrder(socket()), order);
    QCOMPARE(m_logind->inhibitorsHeld(), 1);

    // When the machine may sleep, the keys are gone already.
    QStringList keysWhenLetGo{u"<not looked at>"_s};
    connect(m_monitor.get(), &PresenceMonitor::lockedChanged, this, [&](bool locked) {
        if (locked)
            keysWhenLetGo = agentKeysInOrder(socket());
    });
    QVERIFY(m_logind->act(u"Lock"_s));
    QVERIFY(m_logind->act(u"Sleep"_s, {true}));
    QVERIFY(test::waitUntil([&] { return m_logind->inhibitorsHeld() == 0; }));
    QCOMPARE(keysWhenLetGo, QStringList());

    // Resumed, still locked: nothing comes back until the unlock.
    QVERIFY(m_logind->act(u"Sleep"_s, {false}));
    QVERIFY(test::waitUntil([&] { return m_logind->inhibitorsHeld() == 1; }));
    QVERIFY(test::runDeferredCalls());
    QCOMPARE(agentKeysInOrder(socket()), QStringList());

    QVERIFY(m_logind->act(u"Unlock"_s));
    QVERIFY(test::waitUntil([&] { return agentKeysInOrder(socket()) == order; }));

    // A sleep without a lock: gone before it, back after it.
    QVERIFY(m_logind->act(u"Sleep"_s, {true}));
    QVERIFY(test::waitUntil([&] { return m_logind->inhibitorsHeld() == 0; }));
    QCOMPARE(keysWhenLetGo, QStringList());
    QVERIFY(m_logind->act(u"Sleep"_s, {false}));
    QVERIFY(test::waitUntil([&] { return agentKeysInOrder(socket()) == order; }));
}

void TestControllerPresence::switchedOffKeysStay()
{
    m_fixture->prefs().setRemovesKeysWhenLocked(false);
    storeKeys({u"one"_s});
    launch();
    test::LogCapture log;
    QSignalSpy changed(m_monitor.get(), &PresenceMonitor::lockedChanged);

    QVERIFY(m_screenSaver->act(u"SetActive"_s, {true}));
    // The controller was told before this spy (it connected first).
    QVERIFY(changed.wait(10000));
    QCOMPARE(agentKeysInOrder(socket()), QStringList{u"kh-one"_s});
    QVERIFY(m_screenSaver->act(u"SetActive"_s, {false}));
    QVERIFY(changed.wait(10000));
    QVERIFY(test::runDeferredCalls());
    QCOMPARE(agentKeysInOrder(socket()), QStringList{u"kh-one"_s});
    QCOMPARE(log.lines, QStringList());
}

QTEST_GUILESS_MAIN(TestControllerPresence)
#include "tst_controller_presence.moc"
