// What the controller tells the Keys page and the key requests: the agent that runs, and the
// message of each key that it could not load, which is the one the user was shown.

#include "keychain/KeyringItems.h"
#include "keys/KeySession.h"
#include "platform/Application.h"
#include "support/ControllerFixture.h"
#include "support/Keyring.h"
#include "support/SshKeys.h"

#include <QSignalSpy>
#include <QTest>

using namespace keyhaven;
using keys::KeySession;
using namespace Qt::StringLiterals;

class TestControllerKeys : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void sessionFollowsTheAgentAndItsKeys();
    void keysReachTheAgentInTheKeyringsOrder_data();
    void keysReachTheAgentInTheKeyringsOrder();

private:
    QString key(const QString &name) const { return m_fixture->path(name); }

    std::unique_ptr<test::ControllerFixture> m_fixture;
};

void TestControllerKeys::init()
{
    m_fixture = std::make_unique<test::ControllerFixture>();
    QVERIFY(m_fixture->isValid());
    QVERIFY(test::clearKeyring());
    m_fixture->prefs().setExplicitSocketPath(key(u"agent.sock"_s));
    m_fixture->makeController();
}

void TestControllerKeys::cleanup()
{
    QVERIFY(m_fixture->finish());
    m_fixture.reset();
    QVERIFY(test::clearKeyring());
}

void TestControllerKeys::sessionFollowsTheAgentAndItsKeys()
{
    QVERIFY(test::makeKey(key(u"id_good"_s), {u"ed25519"_s, u"good one"_s, u"kh-good"_s}));
    QVERIFY(test::makeKey(key(u"id_bad"_s), {u"ed25519"_s, u"bad one"_s, u"kh-bad"_s}));
    KeySession &session = m_fixture->keySession();
    QSignalSpy agentChanged(&session, &KeySession::agentChanged);
    QVERIFY(test::storePassphrase(key(u"id_good"_s), "good one"));
    QVERIFY(test::storePassphrase(key(u"id_bad"_s), "not the bad one"));
    QVERIFY(test::storePassphrase(key(u"id_missing"_s), "x"));

    m_fixture->post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_fixture->controller().agent());
    QCOMPARE(session.agentSocket(), key(u"agent.sock"_s));
    QCOMPARE(agentChanged.size(), 1);
    QCOMPARE(session.loadErrors().keys(), (QStringList{key(u"id_bad"_s), key(u"id_missing"_s)}));

    // Each message is the one the user was shown.
    QVERIFY(test::runDeferredCalls());
    QStringList shown;
    for (const platform::AlertText &alert : std::as_const(m_fixture->alerts.shown))
        shown << alert.message;
    QStringList recorded = session.loadErrors().values();
    shown.sort();
    recorded.sort();
    QCOMPARE(recorded, shown);
    QVERIFY(recorded.first().endsWith(
        u"Incorrect passphrase for key. Check password entered in Keychain."_s));

    // Mended and restarted: the old messages go with the old agent; the new one is announced.
    QVERIFY(test::storePassphrase(key(u"id_bad"_s), "bad one"));
    QVERIFY(
        test::clearItems({{u"service"_s, u"ssh-agent"_s}, {u"account"_s, key(u"id_missing"_s)}}));
    m_fixture->post(prefs::AgentRestartRequestNotification);
    QCOMPARE(agentChanged.size(), 3); // stopped, started
    QCOMPARE(session.agentSocket(), key(u"agent.sock"_s));
    QCOMPARE(session.loadErrors(), (QMap<QString, QString>()));
    QCOMPARE(test::agentKeyComments(key(u"agent.sock"_s)),
             (QStringList{u"kh-bad"_s, u"kh-good"_s}));

    // Stopped: no agent runs. The keyring is as it was.
    m_fixture->post(platform::ApplicationWillTerminateNotification);
    QCOMPARE(session.agentSocket(), std::nullopt);
    QCOMPARE(keychain::listAccounts(u"ssh-agent"_s).accounts,
             (QStringList{key(u"id_bad"_s), key(u"id_good"_s)}));
}

void TestControllerKeys::keysReachTheAgentInTheKeyringsOrder_data()
{
    // The keyring's items, in its order (by path): each "name:rounds:what", where what is "good"
    // (its passphrase stored), "wrong" (another one stored) or "missing" (no file, a passphrase
    // stored). The slow keys (ssh-keygen -a 200) are done long after the quick ones (-a 16).
    QTest::addColumn<QStringList>("items");
    QTest::newRow("slow key first")
        << QStringList{u"a:200:good"_s, u"b:16:good"_s, u"c:16:good"_s, u"d:16:good"_s};
    QTest::newRow("wrong passphrase in the middle") << QStringList{
        u"a:16:good"_s, u"b:200:wrong"_s, u"c:16:good"_s, u"d:200:good"_s, u"e:16:good"_s};
    QTest::newRow("missing file in the middle")
        << QStringList{u"a:200:good"_s, u"b:16:missing"_s, u"c:16:wrong"_s, u"d:16:good"_s};
}

void TestControllerKeys::keysReachTheAgentInTheKeyringsOrder()
{
    QFETCH(QStringList, items);
    QStringList loaded;
    QStringList messages;
    for (const QString &item : std::as_const(items)) {
        const QStringList fields = item.split(u':');
        const QString path = key(u"id_"_s + fields[0]);
        const QByteArray passphrase = "passphrase of " + fields[0].toUtf8();
        if (fields[2] != u"missing"_s) {
            QVERIFY(test::makeKey(path, {.passphrase = QString::fromUtf8(passphrase),
                                         .comment = fields[0],
                                         .rounds = fields[1].toInt()}));
        }
        QVERIFY(test::storePassphrase(path, fields[2] == u"wrong"_s ? "wrong" : passphrase));
        if (fields[2] == u"good"_s)
            loaded << fields[0] + u" (ED25519)"_s;
        else if (fields[2] == u"wrong"_s)
            messages << u"Attempt to add key \"%1\" using ssh-add failed with exit code 1:\n"
                        u"Incorrect passphrase for key. Check password entered in Keychain."_s.arg(
                            path);
        else
            messages << u"Attempt to add key \"%1\" using ssh-add failed with exit code 1:\n"
                        u"%1: No such file or directory\n"_s.arg(path);
    }

    m_fixture->post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_fixture->controller().agent());
    QCOMPARE(test::agentKeysInOrder(key(u"agent.sock"_s)), loaded);
    // One alert per failed key, in the keyring's order; the Keys page has the same messages.
    QVERIFY(test::runDeferredCalls());
    QStringList shown;
    for (const platform::AlertText &alert : std::as_const(m_fixture->alerts.shown))
        shown << alert.message;
    QCOMPARE(shown, messages);
    QCOMPARE(m_fixture->keySession().loadErrors().values(), messages);
}

QTEST_GUILESS_MAIN(TestControllerKeys)
#include "tst_controller_keys.moc"
