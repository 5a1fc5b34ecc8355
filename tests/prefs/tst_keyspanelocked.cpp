// The Keys page on a locked keyring whose unlock the user refuses: the keys are still listed (no
// secret is read for that), and adding or forgetting one says what the keychain store says.
//
// The session's keyring is locked for good here (the fixture's password is not known), so every
// function of this program works on the locked keyring.

#include "KeysPaneDriver.h"
#include "keychain/KeyringItems.h"
#include "keys/KeySession.h"
#include "keys/KeyTestSupport.h"
#include "prefs/KeysPane.h"
#include "support/KeyringPrompt.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QTest>

using keyhaven::keys::KeySession;
using keyhaven::test::KeysPaneDriver;
using namespace Qt::StringLiterals;

namespace {

// The exact message that adding a key must return when the unlock prompt is refused; the forget
// test only needs the status to contain it.
const QString Refused = u"Keyhaven was not allowed to access the keychain."_s;

} // namespace

class TestKeysPaneLocked : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void listsKeysWithoutAPrompt();
    void addSaysTheKeyringRefused();
    void forgetSaysTheKeyringRefused();

private:
    // Every key path is under .ssh in the home folder, so the paths made in initTestCase and the
    // ones looked up in the list and the keychain match.
    static QString ssh(const QString &name) { return QDir::home().filePath(u".ssh/"_s + name); }

    // Created once in initTestCase and kept for the whole run, so every test sees the same
    // refusing prompter and the same agent.
    std::unique_ptr<keyhaven::test::HangingPrompter> m_prompter;
    std::unique_ptr<keyhaven::test::TestAgent> m_agent;
    // Replaced in init for each test; the pane is built on *m_session, so m_pane must go before
    // m_session.
    std::unique_ptr<KeySession> m_session;
    std::unique_ptr<KeysPaneDriver> m_pane;
};

void TestKeysPaneLocked::initTestCase()
{
    // A key with a passphrase that is not stored, so its row must read "Not stored".
    QVERIFY(keyhaven::test::makeKey(ssh(u"id_ed25519"_s),
                                    {u"ed25519"_s, u"correct horse"_s, u"kh-ed25519"_s}));
    QVERIFY(keyhaven::test::makeKey(ssh(u"id_stored"_s), {u"ed25519"_s, QString(), u"kh-s"_s}));
    // The passphrase is stored while the keyring is still open, before the lock below; afterwards,
    // storing would itself need an unlock.
    QVERIFY(keyhaven::test::storePassphrase(ssh(u"id_stored"_s), ""));
    QVERIFY(keyhaven::test::lockDefaultCollection());
    // The user dismisses every unlock prompt.
    m_prompter = std::make_unique<keyhaven::test::HangingPrompter>();
    QVERIFY(m_prompter->isRegistered());
    // From here on, any attempt to unlock the keyring fails, which is what the add and forget
    // tests rely on.
    m_prompter->setRefusing(true);
    m_agent = std::make_unique<keyhaven::test::TestAgent>(QDir::home().filePath(u"agent.sock"_s));
    QVERIFY(m_agent->isRunning());
}

void TestKeysPaneLocked::init()
{
    // A fresh session per test, pointed at the shared agent, so nothing a previous test cached
    // carries over.
    m_session = std::make_unique<KeySession>();
    m_session->setAgentSocket(m_agent->socket());
    m_pane = std::make_unique<KeysPaneDriver>(*m_session);
    // Each test starts with the Keys page already shown.
    QVERIFY(m_pane->showKeys());
}

void TestKeysPaneLocked::cleanup()
{
    // The pane holds a reference to the session, so it is destroyed first.
    m_pane.reset();
    m_session.reset();
}

void TestKeysPaneLocked::cleanupTestCase()
{
    // Torn down in reverse order of creation.
    m_agent.reset();
    m_prompter.reset();
}

void TestKeysPaneLocked::listsKeysWithoutAPrompt()
{
    // Listing must not begin an unlock prompt, so the count before and after the refresh must
    // match.
    const int promptsBefore = m_prompter->promptsBegun();
    QVERIFY(m_pane->control<QWidget>("keysList") != nullptr);
    m_pane->prefs().keysPane()->refresh();
    QVERIFY(m_pane->waitForList());
    // The stored passphrase is still reported while the keyring stays locked.
    QCOMPARE(m_pane->cell(ssh(u"id_stored"_s), KeysPaneDriver::Passphrase), u"Stored"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_ed25519"_s), KeysPaneDriver::Passphrase), u"Not stored"_s);
    // An empty status means the listing reported no error despite the lock.
    QCOMPARE(m_pane->status(), QString());
    QCOMPARE(m_prompter->promptsBegun(), promptsBefore);
}

void TestKeysPaneLocked::addSaysTheKeyringRefused()
{
    const int promptsBefore = m_prompter->promptsBegun();
    QCOMPARE(m_pane->addKey(ssh(u"id_ed25519"_s), u"correct horse"_s), Refused);
    // Adding did try to unlock (a prompt began) before it failed.
    QVERIFY(m_prompter->promptsBegun() > promptsBefore);
    // The failed add left nothing under the ssh-agent service for this key.
    QVERIFY(
        !keyhaven::keychain::listAccounts(u"ssh-agent"_s).accounts.contains(ssh(u"id_ed25519"_s)));
}

void TestKeysPaneLocked::forgetSaysTheKeyringRefused()
{
    // The call still reports success; the keychain's refusal is shown in the status instead.
    QVERIFY(m_pane->forgetKey(ssh(u"id_stored"_s), true));
    // On failure, the actual status text is printed.
    QVERIFY2(m_pane->status().contains(Refused), qPrintable(m_pane->status()));
    // The passphrase was not removed, so the row still says Stored.
    QCOMPARE(m_pane->cell(ssh(u"id_stored"_s), KeysPaneDriver::Passphrase), u"Stored"_s);
}

QTEST_MAIN(TestKeysPaneLocked)
#include "tst_keyspanelocked.moc"
