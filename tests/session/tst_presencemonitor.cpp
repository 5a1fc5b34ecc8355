// The presence monitor against stand-ins of the lock sources on real buses: screen savers on the
// session bus, logind on a private system bus.

#include "session/PresenceMonitor.h"
#include "support/PresenceSupport.h"
#include "support/TestSupport.h"

#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

using namespace keyhaven;
using session::PresenceMonitor;
using namespace Qt::StringLiterals;

namespace {

// Object paths at which init starts the two screen-saver peers; the impostor in
// onlyTheNamesOwnerIsHeard sends on GnomePath too, so only its sender sets it apart from the GNOME
// peer.
const QString FreedesktopPath = u"/org/freedesktop/ScreenSaver"_s;
const QString GnomePath = u"/org/gnome/ScreenSaver"_s;

} // namespace

// Qt Test runs init before and cleanup after each test slot, so every test gets fresh peers and a
// monitor of its own. The private system bus and the test's connection to it are made once in
// initTestCase and kept for the whole run.
class TestPresenceMonitor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void eachSourceLocksAndUnlocks_data();
    void eachSourceLocksAndUnlocks();
    void onlyTheNamesOwnerIsHeard();
    void sleepWaitsForTheReceivers();
    void lockedAtStart_data();
    void lockedAtStart();
    void withoutSystemBusTheScreenSaversStillCount();
    void aMonitorThatDoesNotHoldSleepTakesNoInhibitor();

private:
    // Returns null when the monitor has not signalled ready within 20 seconds, which is why every
    // test checks the result before using it.
    std::unique_ptr<PresenceMonitor>
    makeMonitor(bool withSystemBus = true,
                PresenceMonitor::Sleep sleep = PresenceMonitor::Sleep::HeldForReceivers);
    // The source names the peer: "freedesktop", "gnome", and any other name goes to the logind
    // peer. True when the peer reports that the method call succeeded.
    bool act(const QString &source, const QString &method, const QVariantList &arguments = {});

    test::PrivateSystemBus m_systemBus;
    // Replaced in initTestCase by the test's own connection to the private system bus; the logind
    // peer is registered over that connection.
    QDBusConnection m_testSystemBus{QString()};
    std::unique_ptr<test::PresencePeer> m_freedesktop;
    std::unique_ptr<test::PresencePeer> m_gnome;
    std::unique_ptr<test::PresencePeer> m_logind;
    std::unique_ptr<PresenceMonitor> m_monitor;
};

void TestPresenceMonitor::initTestCase()
{
    // A failure here fails the whole run, since every test's init needs this connection for the
    // logind peer.
    QVERIFY(m_systemBus.start());
    m_testSystemBus = m_systemBus.connect(u"test"_s);
    QVERIFY(m_testSystemBus.isConnected());
}

void TestPresenceMonitor::init()
{
    // New stand-ins for each test: each starts unlocked.
    m_freedesktop = std::make_unique<test::PresencePeer>(QStringLiteral(KEYHAVEN_PRESENCE_PEER));
    m_gnome = std::make_unique<test::PresencePeer>(QStringLiteral(KEYHAVEN_PRESENCE_PEER));
    m_logind = std::make_unique<test::PresencePeer>(QStringLiteral(KEYHAVEN_PRESENCE_PEER));
    // The two screen savers are registered on the real session bus under their interface names.
    // The logind peer is on the private system bus, reached through the test's connection.
    QVERIFY(m_freedesktop->startScreenSaver(session::presence::FreedesktopScreenSaver,
                                            FreedesktopPath));
    QVERIFY(m_gnome->startScreenSaver(session::presence::GnomeScreenSaver, GnomePath));
    QVERIFY(m_logind->startLogind(m_testSystemBus));
}

void TestPresenceMonitor::cleanup()
{
    // The monitor goes first, so it is torn down while the peers it talks to still exist.
    m_monitor.reset();
    m_freedesktop.reset();
    m_gnome.reset();
    m_logind.reset();
}

std::unique_ptr<PresenceMonitor> TestPresenceMonitor::makeMonitor(bool withSystemBus,
                                                                  PresenceMonitor::Sleep sleep)
{
    // The factory captures the bus by reference; m_systemBus is a member that outlives every
    // monitor made here. Without a system bus, the factory returns a connection that names no open
    // connection, so the monitor has no system bus to use.
    const test::PrivateSystemBus &bus = m_systemBus;
    auto monitor = std::make_unique<PresenceMonitor>(
        PresenceMonitor::sessionBus(),
        withSystemBus ? PresenceMonitor::BusFactory([&bus] { return bus.connect(u"monitor"_s); })
                      : PresenceMonitor::BusFactory([] { return QDBusConnection(QString()); }),
        sleep);
    // The spy is made before start(), so a ready emitted during start() is still recorded.
    QSignalSpy ready(monitor.get(), &PresenceMonitor::ready);
    monitor->start();
    if (!ready.wait(20000))
        return {};
    return monitor;
}

bool TestPresenceMonitor::act(const QString &source, const QString &method,
                              const QVariantList &arguments)
{
    test::PresencePeer *peer = source == u"freedesktop"_s ? m_freedesktop.get()
                               : source == u"gnome"_s     ? m_gnome.get()
                                                          : m_logind.get();
    return peer->act(method, arguments);
}

void TestPresenceMonitor::eachSourceLocksAndUnlocks_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("lockMethod");
    QTest::addColumn<QVariantList>("lockArguments");
    QTest::addColumn<QString>("unlockMethod");
    QTest::addColumn<QVariantList>("unlockArguments");

    // Screen savers and logind's locked hint and sleep take a single bool; logind's Lock and
    // Unlock take no arguments.
    const QVariantList on{true};
    const QVariantList off{false};
    QTest::newRow("freedesktop screen saver")
        << u"freedesktop"_s << u"SetActive"_s << on << u"SetActive"_s << off;
    QTest::newRow("gnome screen saver")
        << u"gnome"_s << u"SetActive"_s << on << u"SetActive"_s << off;
    QTest::newRow("logind lock and unlock")
        << u"logind"_s << u"Lock"_s << QVariantList() << u"Unlock"_s << QVariantList();
    QTest::newRow("logind locked hint")
        << u"logind"_s << u"SetLockedHint"_s << on << u"SetLockedHint"_s << off;
    // The hint that the desktop sets when the user unlocks ends a lock that logind asked for.
    QTest::newRow("logind lock, hint cleared")
        << u"logind"_s << u"Lock"_s << QVariantList() << u"SetLockedHint"_s << off;
    // logind announcing sleep counts as a lock, and the resume that follows counts as an unlock.
    QTest::newRow("sleep and resume") << u"logind"_s << u"Sleep"_s << on << u"Sleep"_s << off;
}

void TestPresenceMonitor::eachSourceLocksAndUnlocks()
{
    QFETCH(QString, source);
    QFETCH(QString, lockMethod);
    QFETCH(QVariantList, lockArguments);
    QFETCH(QString, unlockMethod);
    QFETCH(QVariantList, unlockArguments);

    m_monitor = makeMonitor();
    QVERIFY(m_monitor);
    QVERIFY(!m_monitor->isLocked());
    QSignalSpy changed(m_monitor.get(), &PresenceMonitor::lockedChanged);

    QVERIFY(act(source, lockMethod, lockArguments));
    // takeFirst empties the spy, so the second comparison looks at the unlock's emission alone.
    QVERIFY(changed.wait(10000));
    QCOMPARE(changed.takeFirst(), QVariantList{true});
    QVERIFY(m_monitor->isLocked());

    QVERIFY(act(source, unlockMethod, unlockArguments));
    QVERIFY(changed.wait(10000));
    QCOMPARE(changed.takeFirst(), QVariantList{false});
    QVERIFY(!m_monitor->isLocked());
}

void TestPresenceMonitor::onlyTheNamesOwnerIsHeard()
{
    m_monitor = makeMonitor();
    QVERIFY(m_monitor);
    QSignalSpy changed(m_monitor.get(), &PresenceMonitor::lockedChanged);

    // Any program of the session may send the signal; only the screen saver's is heard.
    QDBusMessage impostor = QDBusMessage::createSignal(
        GnomePath, session::presence::GnomeScreenSaver, session::presence::ActiveChangedSignal);
    // The impostor is sent on the GNOME interface and path from the test's session connection,
    // which does not own the GNOME screen saver's name.
    impostor << true;
    QVERIFY(QDBusConnection::sessionBus().send(impostor));
    // A call after it: the bus has passed the signal on before it answers.
    QVERIFY(QDBusConnection::sessionBus()
                .call(QDBusMessage::createMethodCall(u"org.freedesktop.DBus"_s,
                                                     u"/org/freedesktop/DBus"_s,
                                                     u"org.freedesktop.DBus"_s, u"GetId"_s))
                .type() == QDBusMessage::ReplyMessage);
    // The freedesktop peer's lock and unlock come after the impostor, so any effect of the
    // impostor would already be in the spy when they arrive.
    QVERIFY(act(u"freedesktop"_s, u"SetActive"_s, {true}));
    QVERIFY(act(u"freedesktop"_s, u"SetActive"_s, {false}));
    QVERIFY(test::waitUntil([&] { return changed.size() == 2; }));
    // Exactly true then false, and unlocked at the end: only the freedesktop peer's two changes
    // were taken.
    QCOMPARE(changed, (QList<QVariantList>{{true}, {false}}));
    QVERIFY(!m_monitor->isLocked());
}

void TestPresenceMonitor::sleepWaitsForTheReceivers()
{
    m_monitor = makeMonitor();
    QVERIFY(m_monitor);
    // With Sleep::HeldForReceivers the monitor takes one sleep inhibitor from logind as soon as it
    // is ready.
    QCOMPARE(m_logind->inhibitorsHeld(), 1);
    QSignalSpy changed(m_monitor.get(), &PresenceMonitor::lockedChanged);

    // While the receivers run, the machine is held awake; once they have returned, it may sleep.
    int heldWhileReceiving = -1;
    // A same-thread connection runs during the emission, so it reads the inhibitor count while the
    // receivers of lockedChanged are still running.
    connect(m_monitor.get(), &PresenceMonitor::lockedChanged, this, [&](bool locked) {
        if (locked)
            heldWhileReceiving = m_logind->inhibitorsHeld();
    });
    QVERIFY(act(u"logind"_s, u"Sleep"_s, {true}));
    // The release of the inhibitor is what lets the machine sleep; waitUntil polls because it
    // happens after the emission returns.
    QVERIFY(test::waitUntil([&] { return m_logind->inhibitorsHeld() == 0; }));
    // One inhibitor during the receiver, and none afterwards: the inhibitor was released only
    // after the receivers returned.
    QCOMPARE(heldWhileReceiving, 1);
    QCOMPARE(changed, QList<QVariantList>{{true}});

    // Awake: a new inhibitor for the next sleep.
    QVERIFY(act(u"logind"_s, u"Sleep"_s, {false}));
    QVERIFY(test::waitUntil([&] { return changed.size() == 2; }));
    QCOMPARE(changed.last(), QVariantList{false});
    QVERIFY(test::waitUntil([&] { return m_logind->inhibitorsHeld() == 1; }));

    // A sleep that finds the session locked already changes nothing, and is let go all the same;
    // after the resume the session is still locked.
    QVERIFY(act(u"logind"_s, u"Lock"_s));
    QVERIFY(test::waitUntil([&] { return changed.size() == 3; }));
    // Sleep while already locked: no lockedChanged is expected, but the inhibitor must still be
    // released.
    QVERIFY(act(u"logind"_s, u"Sleep"_s, {true}));
    QVERIFY(test::waitUntil([&] { return m_logind->inhibitorsHeld() == 0; }));
    // The resume takes a new inhibitor but emits no false, because the session is still locked by
    // Lock.
    QVERIFY(act(u"logind"_s, u"Sleep"_s, {false}));
    QVERIFY(test::waitUntil([&] { return m_logind->inhibitorsHeld() == 1; }));
    // One more sleep: it is let go only once the monitor has passed on everything before it.
    QVERIFY(act(u"logind"_s, u"Sleep"_s, {true}));
    QVERIFY(test::waitUntil([&] { return m_logind->inhibitorsHeld() == 0; }));
    // Still three entries: the sleep while locked, its resume and the last sleep added nothing.
    QCOMPARE(changed, (QList<QVariantList>{{true}, {false}, {true}}));
    QVERIFY(m_monitor->isLocked());
}

// Each row's method takes a single bool. The test sets it to true before the monitor exists and to
// false afterwards.
void TestPresenceMonitor::lockedAtStart_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("method");
    QTest::newRow("logind's locked hint") << u"logind"_s << u"SetLockedHint"_s;
    QTest::newRow("the freedesktop screen saver") << u"freedesktop"_s << u"SetActive"_s;
    QTest::newRow("the GNOME screen saver") << u"gnome"_s << u"SetActive"_s;
}

void TestPresenceMonitor::lockedAtStart()
{
    QFETCH(QString, source);
    QFETCH(QString, method);
    // The lock is set before the monitor exists, so the monitor can only learn of it by querying
    // at start.
    QVERIFY(act(source, method, {true}));
    m_monitor = makeMonitor();
    QVERIFY(m_monitor);
    // Known once the answer has come: what started Keyhaven during a lock knows it.
    QVERIFY(test::waitUntil([&] { return m_monitor->isLocked(); }));
    // Unlocking afterwards shows that the monitor also follows changes, beyond its first query.
    QVERIFY(act(source, method, {false}));
    QVERIFY(test::waitUntil([&] { return !m_monitor->isLocked(); }));
}

void TestPresenceMonitor::withoutSystemBusTheScreenSaversStillCount()
{
    // Without a system bus, only the session bus's screen savers can report a lock.
    m_monitor = makeMonitor(false);
    QVERIFY(m_monitor);
    QSignalSpy changed(m_monitor.get(), &PresenceMonitor::lockedChanged);
    QVERIFY(act(u"freedesktop"_s, u"SetActive"_s, {true}));
    QVERIFY(changed.wait(10000));
    QVERIFY(m_monitor->isLocked());
    // Zero inhibitors: the monitor never reached the logind peer.
    QCOMPARE(m_logind->inhibitorsHeld(), 0);
}

void TestPresenceMonitor::aMonitorThatDoesNotHoldSleepTakesNoInhibitor()
{
    // As the question before a key's use listens: it hears the sleep, and holds nothing up.
    m_monitor = makeMonitor(true, PresenceMonitor::Sleep::NotHeld);
    QVERIFY(m_monitor);
    // Sleep::NotHeld: no inhibitor is taken at start, but sleep is still reported as a lock.
    QCOMPARE(m_logind->inhibitorsHeld(), 0);
    QSignalSpy changed(m_monitor.get(), &PresenceMonitor::lockedChanged);
    QVERIFY(act(u"logind"_s, u"Sleep"_s, {true}));
    QVERIFY(changed.wait(10000));
    QVERIFY(m_monitor->isLocked());
    QVERIFY(act(u"logind"_s, u"Sleep"_s, {false}));
    QVERIFY(changed.wait(10000));
    // Still zero after a sleep and resume, so the resume did not take an inhibitor either.
    QCOMPARE(m_logind->inhibitorsHeld(), 0);
}

// A core application without a GUI still provides the event loop that the spies, waitUntil and
// D-Bus delivery need.
QTEST_GUILESS_MAIN(TestPresenceMonitor)
#include "tst_presencemonitor.moc"
