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

QTEST_GUILESS_MAIN(TestControllerKeys)
#include "tst_controller_keys.moc"
