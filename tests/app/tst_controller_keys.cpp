// What the controller tells the Keys page and the key requests: the agent that runs, and the
// message of each key that it could not load, which is the one the user was shown.

#include "app/Controller.h"
#include "keychain/KeychainTestSupport.h"
#include "keychain/KeyringItems.h"
#include "keys/KeySession.h"
#include "keys/KeyTestSupport.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "prefs/PrefController.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace keyhaven;
using keys::KeySession;
using namespace Qt::StringLiterals;

class TestControllerKeys : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void sessionFollowsTheAgentAndItsKeys();

private:
    void post(const QString &name)
    {
        platform::NotificationCenter::defaultCenter().postNotification(name, this);
    }
    bool store(const QString &key, const QByteArray &passphrase)
    {
        return test::storeItem({{u"service"_s, u"ssh-agent"_s}, {u"account"_s, key}}, passphrase);
    }
    QString key(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    test::ScriptedAlertPresenter m_alerts;
    std::unique_ptr<app::Controller> m_controller;
};

void TestControllerKeys::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(test::clearKeyring());
    QVERIFY(test::makeKey(key(u"id_good"_s), {u"ed25519"_s, u"good one"_s, u"kh-good"_s}));
    QVERIFY(test::makeKey(key(u"id_bad"_s), {u"ed25519"_s, u"bad one"_s, u"kh-bad"_s}));
    prefs::PrefController::sharedPrefController().setExplicitSocketPath(key(u"agent.sock"_s));
    prefs::PrefController::sharedPrefController().setAgentEnvironmentFile(std::nullopt);
    m_controller = std::make_unique<app::Controller>(m_alerts);
}

void TestControllerKeys::cleanup()
{
    post(platform::ApplicationWillTerminateNotification);
    test::runDeferredCalls();
    test::clearKeyring();
}

void TestControllerKeys::sessionFollowsTheAgentAndItsKeys()
{
    KeySession &session = KeySession::shared();
    QSignalSpy agentChanged(&session, &KeySession::agentChanged);
    QVERIFY(store(key(u"id_good"_s), "good one"));
    QVERIFY(store(key(u"id_bad"_s), "not the bad one"));
    QVERIFY(store(key(u"id_missing"_s), "x"));

    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(m_controller->agent());
    QCOMPARE(session.agentSocket(), key(u"agent.sock"_s));
    QCOMPARE(agentChanged.size(), 1);
    QCOMPARE(session.loadErrors().keys(), (QStringList{key(u"id_bad"_s), key(u"id_missing"_s)}));

    // Each message is the one the user was shown.
    QVERIFY(test::runDeferredCalls());
    QStringList shown;
    for (const platform::AlertText &alert : std::as_const(m_alerts.shown))
        shown << alert.message;
    QStringList recorded = session.loadErrors().values();
    shown.sort();
    recorded.sort();
    QCOMPARE(recorded, shown);
    QVERIFY(recorded.first().endsWith(
        u"Incorrect passphrase for key. Check password entered in Keychain."_s));

    // Mended and restarted: the old messages go with the old agent; the new one is announced.
    QVERIFY(store(key(u"id_bad"_s), "bad one"));
    QVERIFY(
        test::clearItems({{u"service"_s, u"ssh-agent"_s}, {u"account"_s, key(u"id_missing"_s)}}));
    post(prefs::AgentRestartRequestNotification);
    QCOMPARE(agentChanged.size(), 3); // stopped, started
    QCOMPARE(session.agentSocket(), key(u"agent.sock"_s));
    QCOMPARE(session.loadErrors(), (QMap<QString, QString>()));
    QCOMPARE(test::agentComments(key(u"agent.sock"_s)), (QStringList{u"kh-bad"_s, u"kh-good"_s}));

    // Stopped: no agent runs. The keyring is as it was.
    post(platform::ApplicationWillTerminateNotification);
    QCOMPARE(session.agentSocket(), std::nullopt);
    QCOMPARE(keychain::listAccounts(u"ssh-agent"_s).accounts,
             (QStringList{key(u"id_bad"_s), key(u"id_good"_s)}));
}

QTEST_GUILESS_MAIN(TestControllerKeys)
#include "tst_controller_keys.moc"
