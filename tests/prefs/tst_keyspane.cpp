// The Keys page of the preferences window, driven through its widgets, over real keys in the
// fixture's ~/.ssh, the real ssh-add and ssh-agent, and the fixture's keyring.

#include "KeysPaneDriver.h"
#include "keys/KeySession.h"
#include "keys/KeyTestSupport.h"
#include "platform/LinkColor.h"
#include "prefs/KeyPolicyDialog.h"
#include "prefs/KeysPane.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <csignal>
#include <unistd.h>

using keyhaven::keys::KeySession;
using keyhaven::test::agentKeyComments;
using keyhaven::test::KeysPaneDriver;
using keyhaven::test::storedSecrets;
using namespace Qt::StringLiterals;

// Each test function gets a fresh key session and driver from init and cleanup. The three keys and
// the agent made in initTestCase are shared by all of them.
class TestKeysPane : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void listsTheKeysOfTheFolderAndTheKeyring();
    void addKey_data();
    void addKey();
    void windowIsNotHeldWhileAKeyIsChecked();
    void forgetKey_data();
    void forgetKey();
    void listFollowsTheAgent();
    void stoppedAgentShowsAsNotAnswering();
    void changeDuringAReadingIsNotLost();
    void lastErrorOfEachKey();
    void policyOfAKey_data();
    void policyOfAKey();
    void certificateAndLockNote();
    void addKeyOpensWithTheKeyToAdd_data();
    void addKeyOpensWithTheKeyToAdd();
    void passphraseErrorIsAnnounced();
    void longValuesShowWhole();

private:
    static QString ssh(const QString &name) { return QDir::home().filePath(u".ssh/"_s + name); }

    // One agent for the whole run; init empties it before each test.
    std::unique_ptr<keyhaven::test::TestAgent> m_agent;
    std::unique_ptr<KeySession> m_session;
    std::unique_ptr<KeysPaneDriver> m_pane;
};

void TestKeysPane::initTestCase()
{
    // The fixture's home is a temporary one of this test's own.
    using keyhaven::test::makeKey;
    // Their passphrases ("correct horse", none, "batteries") are the ones the tests below type.
    QVERIFY(makeKey(ssh(u"id_ed25519"_s), {u"ed25519"_s, u"correct horse"_s, u"kh-ed25519"_s}));
    QVERIFY(makeKey(ssh(u"id_plain"_s), {u"ed25519"_s, QString(), u"kh-plain"_s}));
    QVERIFY(makeKey(ssh(u"id_ecdsa"_s), {u"ecdsa"_s, u"batteries"_s, u"kh-ecdsa"_s}));
    m_agent = std::make_unique<keyhaven::test::TestAgent>(QDir::home().filePath(u"agent.sock"_s));
    QVERIFY(m_agent->isRunning());
}

// The keyring and the agent are emptied first, so no test sees a passphrase or a loaded key left
// by another. The session is made before the driver, which keeps a reference to it.
void TestKeysPane::init()
{
    QVERIFY(keyhaven::test::clearKeyring());
    QVERIFY(m_agent->removeAllKeys());
    m_session = std::make_unique<KeySession>();
    m_session->setAgentSocket(m_agent->socket());
    m_pane = std::make_unique<KeysPaneDriver>(*m_session);
}

// The driver goes first. Its destructor waits for background jobs, and it still refers to the
// session.
void TestKeysPane::cleanup()
{
    m_pane.reset();
    m_session.reset();
}

void TestKeysPane::cleanupTestCase()
{
    m_agent.reset();
    keyhaven::test::clearKeyring();
}

// Four rows: the three keys of ~/.ssh, and /elsewhere/id_work, known only from the keyring.
void TestKeysPane::listsTheKeysOfTheFolderAndTheKeyring()
{
    QVERIFY(keyhaven::test::storePassphrase(u"/elsewhere/id_work"_s, "x"));
    QVERIFY(m_agent->agent().addKey(ssh(u"id_plain"_s), QString()));
    QVERIFY(m_pane->showKeys());

    auto *list = m_pane->control<QTreeWidget>("keysList");
    QCOMPARE(list->topLevelItemCount(), 4);
    // Shown under the home folder as "~", with all its facts.
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Key), u"~/.ssh/id_plain"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Type), u"ED25519 256"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Comment), u"kh-plain"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Fingerprint),
             keyhaven::test::fingerprintOf(ssh(u"id_plain"_s)));
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Agent), u"Loaded"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Passphrase), u"Not stored"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_ecdsa"_s), KeysPaneDriver::Type), u"ECDSA 256"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_ecdsa"_s), KeysPaneDriver::Agent), u"Not loaded"_s);
    QCOMPARE(m_pane->cell(u"/elsewhere/id_work"_s, KeysPaneDriver::Passphrase), u"Stored"_s);
    // No file exists at that path, so there is nothing to read its type from.
    QCOMPARE(m_pane->cell(u"/elsewhere/id_work"_s, KeysPaneDriver::Type), QString());
    QCOMPARE(m_pane->status(), QString());
    // Nothing is selected: nothing to forget.
    QVERIFY(!m_pane->control<QPushButton>("forgetKeyButton")->isEnabled());
}

void TestKeysPane::addKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<bool>("agentRuns");
    QTest::addColumn<QString>("message"); // empty: the sheet closed, the key added
    QTest::addColumn<QString>("agentCell");

    QTest::newRow("right passphrase")
        << u"id_ed25519"_s << u"correct horse"_s << true << QString() << u"Loaded"_s;
    QTest::newRow("wrong passphrase")
        << u"id_ed25519"_s << u"correct hose"_s << true << u"Bad passphrase"_s << u"Not loaded"_s;
    QTest::newRow("key without a passphrase, none typed")
        << u"id_plain"_s << QString() << true << QString() << u"Loaded"_s;
    // The Agent cell is empty here, because nothing is said of the agent while none runs.
    QTest::newRow("no agent runs: checked with one of its own")
        << u"id_ecdsa"_s << u"batteries"_s << false << QString() << QString();
    QTest::newRow("no agent runs, wrong passphrase")
        << u"id_ecdsa"_s << u"battery"_s << false << u"Bad passphrase"_s << QString();
    QTest::newRow("typed from the home folder")
        << u"~/.ssh/id_ecdsa"_s << u"batteries"_s << true << QString() << u"Loaded"_s;
    // %1 is replaced by the full path in addKey before comparing.
    QTest::newRow("no such file")
        << u"id_none"_s << u"x"_s << true
        << u"Attempt to add key \"%1\" using ssh-add failed with exit code 1:\n%1: No such file "
           u"or directory\n"_s
        << u"<no row>"_s;
}

void TestKeysPane::addKey()
{
    QFETCH(QString, key);
    QFETCH(QString, passphrase);
    QFETCH(bool, agentRuns);
    QFETCH(QString, message);
    QFETCH(QString, agentCell);

    // The socket is cleared before the page is shown, so the first reading already sees no agent.
    if (!agentRuns)
        m_session->setAgentSocket(std::nullopt);
    QVERIFY(m_pane->showKeys());
    // The path is "~/.ssh/id_ecdsa".mid(2), that is ".ssh/id_ecdsa" under the home folder; a bare
    // name becomes ~/.ssh/name.
    const QString path = key.startsWith(u'~') ? QDir::home().filePath(key.mid(2)) : ssh(key);

    // A key beginning with "~" is typed as given, so that row checks the sheet's handling of "~".
    // The others are typed in full.
    const std::optional<QString> said =
        m_pane->addKey(key.startsWith(u'~') ? key : path, passphrase);
    QCOMPARE(said.value_or(QString()), message.contains(u"%1"_s) ? message.arg(path) : message);
    if (said) {
        // The sheet stays up for another try, its passphrase field empty.
        QVERIFY(m_pane->addDialog()->isVisible());
        QCOMPARE(m_pane->addDialog()->findChild<QLineEdit *>(u"addKeyPassphraseField"_s)->text(),
                 QString());
        QVERIFY(
            m_pane->addDialog()->findChild<QPushButton *>(u"addKeyCancelButton"_s)->isEnabled());
    }
    // On success the keyring holds exactly the typed passphrase, which for id_plain is one empty
    // entry. On failure it holds none.
    QCOMPARE(storedSecrets(path), said ? QByteArrayList() : QByteArrayList{passphrase.toUtf8()});
    // After a failure, a listed key shows "Not stored", and a key with no file has no row at all.
    QCOMPARE(m_pane->cell(path, KeysPaneDriver::Passphrase),
             said ? (agentCell == u"<no row>"_s ? agentCell : u"Not stored"_s) : u"Stored"_s);
    QCOMPARE(m_pane->cell(path, KeysPaneDriver::Agent), agentCell);
    // The shared agent holds exactly one key only when the cell says Loaded. In the no-agent rows
    // it stays empty, although the check succeeded.
    QCOMPARE(agentKeyComments(m_agent->socket()).size(), agentCell == u"Loaded"_s ? 1 : 0);
}

void TestKeysPane::windowIsNotHeldWhileAKeyIsChecked()
{
    QVERIFY(m_pane->showKeys());
    // The agent is held still: ssh-add waits for its answer, and so does the check.
    QVERIFY(keyhaven::test::signalProcess(m_agent->pid(), SIGSTOP));
    auto resume = qScopeGuard([this] { keyhaven::test::signalProcess(m_agent->pid(), SIGCONT); });

    QTest::mouseClick(m_pane->control<QPushButton>("addKeyButton"), Qt::LeftButton);
    QDialog *dialog = m_pane->addDialog();
    QVERIFY(dialog != nullptr);
    QTest::keyClicks(dialog->findChild<QLineEdit *>(u"addKeyPathField"_s), ssh(u"id_plain"_s));
    QTest::mouseClick(dialog->findChild<QPushButton *>(u"addKeyConfirmButton"_s), Qt::LeftButton);
    auto *message = dialog->findChild<QLabel *>(u"addKeyMessageLabel"_s);
    // Read right after the click, while ssh-add is blocked on the frozen agent.
    QCOMPARE(message->text(), u"Checking the passphrase…"_s);

    // Meanwhile the window answers: events are handled, and the sheet cannot be left.
    bool timerRan = false;
    // A zero-delay timer runs only if the event loop turns, so this shows the GUI thread is not
    // blocked. The wait is 2 seconds.
    QTimer::singleShot(0, [&] { timerRan = true; });
    QVERIFY(keyhaven::test::waitUntil([&] { return timerRan; }, 2000));
    QVERIFY(!dialog->findChild<QPushButton *>(u"addKeyCancelButton"_s)->isEnabled());
    QVERIFY(!dialog->findChild<QPushButton *>(u"addKeyConfirmButton"_s)->isEnabled());
    // Escape would reject a plain QDialog; here the sheet must stay up.
    QTest::keyClick(dialog, Qt::Key_Escape);
    QVERIFY(dialog->isVisible());
    QCOMPARE(message->text(), u"Checking the passphrase…"_s);

    // The agent goes on, and the key is added.
    resume.dismiss();
    QVERIFY(keyhaven::test::signalProcess(m_agent->pid(), SIGCONT));
    // QPointer, because the sheet may be deleted once it closes.
    QPointer<QDialog> watched(dialog);
    QVERIFY(keyhaven::test::waitUntil([&] { return watched.isNull() || !watched->isVisible(); }));
    QVERIFY(keyhaven::test::waitUntil(
        [&] { return m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Agent) == u"Loaded"_s; }));
}

void TestKeysPane::forgetKey_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("stored"); // the keyring holds its passphrase; else the agent alone
    QTest::newRow("Forget") << true << true;
    QTest::newRow("Cancel") << false << true;
    QTest::newRow("Forget a loaded key whose passphrase is not stored") << true << false;
}

void TestKeysPane::forgetKey()
{
    QFETCH(bool, confirm);
    QFETCH(bool, stored);
    QVERIFY(m_pane->showKeys());
    // If stored, the key is added through the sheet, which stores its passphrase and loads it.
    // Otherwise it is loaded straight into the agent, and the session is told so that the page
    // reads the keys again.
    if (stored) {
        QCOMPARE(m_pane->addKey(ssh(u"id_ed25519"_s), u"correct horse"_s), std::nullopt);
    } else {
        QVERIFY(m_agent->agent().addKey(ssh(u"id_ed25519"_s), u"correct horse"_s));
        m_session->noteKeysChanged();
        QVERIFY(m_pane->waitForList());
    }
    // A second key, loaded, that the forget must leave alone.
    QCOMPARE(m_pane->addKey(ssh(u"id_plain"_s), QString()), std::nullopt);
    QCOMPARE(m_pane->cell(ssh(u"id_ed25519"_s), KeysPaneDriver::Agent), u"Loaded"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_ed25519"_s), KeysPaneDriver::Passphrase),
             stored ? u"Stored"_s : u"Not stored"_s);

    // Offered, and answered; after "Cancel" the check waits until nothing is under way.
    QVERIFY(m_pane->forgetKey(ssh(u"id_ed25519"_s), confirm));
    if (confirm) {
        // After Forget, the keyring entry is gone and the agent keeps only id_plain's key.
        QCOMPARE(storedSecrets(ssh(u"id_ed25519"_s)), QByteArrayList());
        QCOMPARE(agentKeyComments(m_agent->socket()), QStringList{u"kh-plain"_s});
        QCOMPARE(m_pane->cell(ssh(u"id_ed25519"_s), KeysPaneDriver::Passphrase), u"Not stored"_s);
        QCOMPARE(m_pane->cell(ssh(u"id_ed25519"_s), KeysPaneDriver::Agent), u"Not loaded"_s);
        // Nothing is left to forget of it.
        QVERIFY(!m_pane->forgetKey(ssh(u"id_ed25519"_s), true));
    } else {
        // After Cancel, the passphrase stays and both keys stay loaded.
        QCOMPARE(storedSecrets(ssh(u"id_ed25519"_s)), QByteArrayList{"correct horse"});
        QCOMPARE(agentKeyComments(m_agent->socket()),
                 (QStringList{u"kh-ed25519"_s, u"kh-plain"_s}));
    }
    // The other key is left as it was.
    QCOMPARE(storedSecrets(ssh(u"id_plain"_s)), QByteArrayList{QByteArray()});
}

void TestKeysPane::listFollowsTheAgent()
{
    QVERIFY(m_agent->agent().addKey(ssh(u"id_plain"_s), QString()));
    QVERIFY(m_pane->showKeys());
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Agent), u"Loaded"_s);

    // The agent stops: nothing is said of it any more.
    m_session->setAgentSocket(std::nullopt);
    QVERIFY(m_pane->waitForList());
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Agent), QString());
    QVERIFY(m_pane->status().contains(u"No agent runs"_s));

    // Another agent starts, without the key.
    keyhaven::test::TestAgent other(QDir::home().filePath(u"other.sock"_s));
    QVERIFY(other.isRunning());
    m_session->setAgentSocket(other.socket());
    QVERIFY(m_pane->waitForList());
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Agent), u"Not loaded"_s);
    // No passphrase is stored: that is all it says.
    QVERIFY(!m_pane->status().contains(u"No agent runs"_s));
    QVERIFY2(m_pane->status().contains(u"press Add Key…"_s), qPrintable(m_pane->status()));

    // Hidden, the page reads nothing; shown again, it reads the keys afresh.
    m_pane->prefs().orderOut();
    QVERIFY(other.agent().addKey(ssh(u"id_plain"_s), QString()));
    m_session->setAgentSocket(other.socket());
    QVERIFY(m_pane->showKeys());
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Agent), u"Loaded"_s);
}

void TestKeysPane::stoppedAgentShowsAsNotAnswering()
{
    QVERIFY(m_agent->agent().addKey(ssh(u"id_plain"_s), QString()));
    // The agent's pid is passed with the socket here, unlike in init. The wait below needs
    // agentState to become NotAnswering.
    m_session->setAgentSocket(m_agent->socket(), m_agent->pid());
    QVERIFY(keyhaven::test::signalProcess(m_agent->pid(), SIGSTOP));
    const auto resume =
        qScopeGuard([&] { keyhaven::test::signalProcess(m_agent->pid(), SIGCONT); });
    QVERIFY(keyhaven::test::waitUntil(
        [&] { return m_session->agentState() == KeySession::AgentState::NotAnswering; }));

    // The list comes without waiting on the agent, and says why it tells nothing of the keys.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_pane->showKeys());
    // The time is only logged, not compared.
    qInfo("listed in %lld ms", clock.elapsed());
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Agent), u"Agent not answering"_s);
    // id_ecdsa, which is not loaded, shows the same as id_plain: the page cannot tell.
    QCOMPARE(m_pane->cell(ssh(u"id_ecdsa"_s), KeysPaneDriver::Agent), u"Agent not answering"_s);

    // Going on again, it answers.
    QVERIFY(keyhaven::test::signalProcess(m_agent->pid(), SIGCONT));
    QVERIFY(keyhaven::test::waitUntil(
        [&] { return m_session->agentState() == KeySession::AgentState::Running; }));
    // Set again once the agent runs, so that a new reading follows for waitForList to catch.
    m_session->setAgentSocket(m_agent->socket(), m_agent->pid());
    QVERIFY(m_pane->waitForList());
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Agent), u"Loaded"_s);
}

void TestKeysPane::changeDuringAReadingIsNotLost()
{
    QVERIFY(m_pane->showKeys());
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Passphrase), u"Not stored"_s);

    // A reading that has asked the keyring and now waits for the agent, held still.
    QVERIFY(keyhaven::test::signalProcess(m_agent->pid(), SIGSTOP));
    auto resume = qScopeGuard([this] { keyhaven::test::signalProcess(m_agent->pid(), SIGCONT); });
    // The reading is started by hand. The wait for an ssh-add child of this process means it has
    // reached the agent and is blocked there.
    m_pane->prefs().keysPane()->refresh();
    QVERIFY(keyhaven::test::waitUntil(
        [] { return !keyhaven::test::childrenOf(::getpid(), "ssh-add").isEmpty(); }));

    // Meanwhile the keyring changes, and the page hears of it.
    QVERIFY(keyhaven::test::storePassphrase(ssh(u"id_plain"_s), QByteArray()));
    m_session->noteKeysChanged();

    // The reading goes on, and what the page shows in the end has the change.
    resume.dismiss();
    QVERIFY(keyhaven::test::signalProcess(m_agent->pid(), SIGCONT));
    // waitForList catches the end of the blocked reading. Waiting until no work is under way also
    // lets a later reading, set going by noteKeysChanged, end before the cell is checked.
    QVERIFY(m_pane->waitForList());
    QVERIFY(keyhaven::test::waitUntil(
        [this] { return !m_pane->prefs().keysPane()->hasWorkUnderWay(); }));
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Passphrase), u"Stored"_s);
}

void TestKeysPane::lastErrorOfEachKey()
{
    const QString path = ssh(u"id_ed25519"_s);
    const QString message =
        u"Attempt to add key \"%1\" using ssh-add failed with exit code 1:\nIncorrect passphrase "
        u"for key. Check password entered in Keychain."_s.arg(path);
    m_session->setLoadError(path, message);
    QVERIFY(m_pane->showKeys());
    // The cell shows only what follows the first line, the ssh-add output. The tool tip holds the
    // whole message.
    QCOMPARE(m_pane->cell(path, KeysPaneDriver::LastError),
             u"Incorrect passphrase for key. Check password entered in Keychain."_s);
    QCOMPARE(m_pane->row(path)->toolTip(KeysPaneDriver::LastError), message);
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::LastError), QString());

    // Added here with the right passphrase: the error is history.
    QCOMPARE(m_pane->addKey(path, u"correct horse"_s), std::nullopt);
    QCOMPARE(m_pane->cell(path, KeysPaneDriver::LastError), QString());
    QCOMPARE(m_session->loadErrors().value(path), QString());
}

void TestKeysPane::policyOfAKey_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<int>("lifetime");    // 0: the box left off
    QTest::addColumn<QString>("hosts");   // empty: the box left off
    QTest::addColumn<bool>("save");       // Save, or Cancel
    QTest::addColumn<QString>("message"); // what the sheet says when it stays up
    QTest::addColumn<QString>("limitsCell");

    // A lifetime of 2 seconds, so the agent drops the key quickly, as checked at the end.
    QTest::newRow("ask, and a lifetime") << true << 2 << QString() << true << QString()
                                         << u"asks before each use; removed 2 seconds after "
                                            "loading"_s;
    // Blanks and commas both separate. "a>c" stays one host, and the cell joins the hosts with ",
    // ".
    QTest::newRow("hosts, separated by blanks and commas")
        << false << 0 << u"a.example.org, me@b.example.org  a>c"_s << true << QString()
        << u"only for a.example.org, me@b.example.org, a>c"_s;
    // A host beginning with "-" is refused, and the sheet quotes it in curly quotes.
    QTest::newRow("a host that reads as an option")
        << false << 0 << u"-oProxyCommand=x"_s << true
        << u"\u201c-oProxyCommand=x\u201d cannot be a host."_s << QString();
    // " , " gives no host at all, though the box is on.
    QTest::newRow("the host box on, no host") << false << 0 << u" , "_s << true
                                              << u"Name at least one host, or let the key be "
                                                 "used for any."_s
                                              << QString();
    // The values are set, but the sheet is rejected.
    QTest::newRow("cancelled") << true << 60 << QString() << false << QString() << QString();
}

void TestKeysPane::policyOfAKey()
{
    QFETCH(bool, confirm);
    QFETCH(int, lifetime);
    QFETCH(QString, hosts);
    QFETCH(bool, save);
    QFETCH(QString, message);
    QFETCH(QString, limitsCell);
    const QString key = ssh(u"id_plain"_s);
    // id_plain gets a stored empty passphrase and is loaded, so a saved policy can load it again.
    QVERIFY(keyhaven::test::storePassphrase(key, ""));
    QVERIFY(m_agent->agent().addKey(key, QString()));
    QVERIFY(m_pane->showKeys());

    QPointer<keyhaven::prefs::KeyPolicyDialog> dialog = m_pane->openPolicy(key);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    // A key with no limits opens the sheet with default KeyLimits.
    QCOMPARE(dialog->limits(), keyhaven::agent::KeyLimits());
    dialog->confirmBox()->setChecked(confirm);
    dialog->lifetimeBox()->setChecked(lifetime > 0);
    if (lifetime > 0)
        dialog->lifetimeField()->setValue(lifetime);
    dialog->hostsBox()->setChecked(!hosts.isEmpty());
    // With an empty hosts value nothing is typed.
    QTest::keyClicks(dialog->hostsField(), hosts);
    // Made before Save, so a reading that ends at once is counted.
    QSignalSpy updated(m_pane->prefs().keysPane(), &keyhaven::prefs::KeysPane::listUpdated);
    if (save)
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    else
        dialog->reject();

    // Rows with a message expect the sheet to stay up and the preferences to be unchanged.
    if (!message.isEmpty()) {
        // Up still, saying why; nothing stored.
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(dialog->messageLabel()->text(), message);
        QCOMPARE(m_pane->prefs().keyLimits(key), keyhaven::agent::KeyLimits());
        dialog->reject();
        return;
    }
    QVERIFY(keyhaven::test::waitUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
    if (!save) {
        QCOMPARE(m_pane->prefs().keyLimits(key), keyhaven::agent::KeyLimits());
        QCOMPARE(m_pane->cell(key, KeysPaneDriver::Limits), QString());
        return;
    }
    // The reading may have ended before this line, so the spy's count is asked first.
    QVERIFY(updated.size() > 0 || updated.wait(30000));
    QCOMPARE(m_pane->cell(key, KeysPaneDriver::Limits), limitsCell);
    const keyhaven::agent::KeyLimits stored = m_pane->prefs().keyLimits(key);
    QCOMPARE(stored.confirm, confirm);
    QCOMPARE(stored.lifetimeSeconds.value_or(0), lifetime);
    // Compared with hostsIn applied to the same text, so the stored list is what the dialog's own
    // parsing gives.
    QCOMPARE(stored.destinations, keyhaven::prefs::KeyPolicyDialog::hostsIn(hosts));
    if (lifetime > 0) {
        // The agent got the key again, with its lifetime: it lets go of it.
        QVERIFY(keyhaven::test::waitUntil(
            [&] { return agentKeyComments(m_agent->socket()).isEmpty(); }));
    } else if (!hosts.isEmpty()) {
        // Those hosts are not in known_hosts: ssh-add refused, and the page says so.
        QVERIFY(keyhaven::test::waitUntil(
            [&] { return m_pane->status().contains(u"No host keys found"_s); }));
    }
}

void TestKeysPane::certificateAndLockNote()
{
    // A certificate beside the key, valid for a year.
    const QString key = ssh(u"id_plain"_s);
    QVERIFY(keyhaven::test::makeKey(QDir::home().filePath(u"ca"_s),
                                    {u"ed25519"_s, QString(), u"kh-ca"_s}));
    QProcess sign;
    sign.setStandardInputFile(QProcess::nullDevice());
    // Writes id_plain-cert.pub beside the key. The guard removes it, so later tests see no
    // certificate.
    sign.start(u"/usr/bin/ssh-keygen"_s,
               {u"-q"_s, u"-s"_s, QDir::home().filePath(u"ca"_s), u"-I"_s, u"kh"_s, u"-V"_s,
                u"20260101:20270101"_s, key + u".pub"_s});
    QVERIFY(sign.waitForFinished(60000) && sign.exitCode() == 0);
    auto removeCertificate = qScopeGuard([&] { QFile::remove(ssh(u"id_plain-cert.pub"_s)); });
    QVERIFY(m_pane->showKeys());
    // The Certificate cell shows the validity window as ISO date-times.
    QCOMPARE(m_pane->cell(key, KeysPaneDriver::Certificate),
             u"Valid from 2026-01-01T00:00:00 to 2027-01-01T00:00:00"_s);
    QCOMPARE(m_pane->cell(ssh(u"id_ecdsa"_s), KeysPaneDriver::Certificate), QString());

    // While a lock removes the keys, the page says that only the keyring's come back.
    auto *note = m_pane->control<QLabel>("keysLockNoteLabel");
    QVERIFY(note->isVisible());
    QVERIFY(note->text().contains(u"only the keyring's keys come back"_s));
    m_pane->prefs().setRemovesKeysWhenLocked(false);
    // The refresh button starts the reading that waitForList awaits.
    QTest::mouseClick(m_pane->control<QPushButton>("refreshKeysButton"), Qt::LeftButton);
    QVERIFY(m_pane->waitForList());
    QVERIFY(!note->isVisible());
}

void TestKeysPane::addKeyOpensWithTheKeyToAdd_data()
{
    QTest::addColumn<QString>("selected");  // the key selected first, if any
    QTest::addColumn<QString>("how");       // "button", or "activate" (double-click, Return)
    QTest::addColumn<QString>("pathShown"); // in the sheet's path field; "<no sheet>" for none

    QTest::newRow("nothing selected") << QString() << u"button"_s << QString();
    QTest::newRow("a key selected") << u"id_ecdsa"_s << u"button"_s << u"id_ecdsa"_s;
    QTest::newRow("a key with no stored passphrase activated")
        << u"id_ecdsa"_s << u"activate"_s << u"id_ecdsa"_s;
    // A key whose passphrase is already stored opens no sheet when activated.
    QTest::newRow("a key with a stored passphrase activated")
        << u"id_plain"_s << u"activate"_s << u"<no sheet>"_s;
}

void TestKeysPane::addKeyOpensWithTheKeyToAdd()
{
    QFETCH(QString, selected);
    QFETCH(QString, how);
    QFETCH(QString, pathShown);

    // id_plain gets a stored passphrase; id_ecdsa stays without one.
    QVERIFY(keyhaven::test::storePassphrase(ssh(u"id_plain"_s), ""));
    QVERIFY(m_pane->showKeys());
    auto *list = m_pane->control<QTreeWidget>("keysList");
    // The list tells which keys wait for their passphrase, and how to give it.
    QCOMPARE(m_pane->cell(ssh(u"id_ecdsa"_s), KeysPaneDriver::Passphrase), u"Not stored"_s);
    QVERIFY(m_pane->row(ssh(u"id_ecdsa"_s))
                ->toolTip(KeysPaneDriver::Passphrase)
                .contains(u"Add Key…"_s));
    QCOMPARE(m_pane->cell(ssh(u"id_plain"_s), KeysPaneDriver::Passphrase), u"Stored"_s);
    QVERIFY(!list->accessibleName().isEmpty());
    // One key is loaded at the agent's start: nothing more to say.
    QCOMPARE(m_pane->status(), QString());

    if (!selected.isEmpty())
        list->setCurrentItem(m_pane->row(ssh(selected)));
    if (how == u"activate"_s)
        Q_EMIT list->itemActivated(list->currentItem(), 0);
    else
        QTest::mouseClick(m_pane->control<QPushButton>("addKeyButton"), Qt::LeftButton);

    QDialog *dialog = m_pane->addDialog();
    if (pathShown == u"<no sheet>"_s) {
        QVERIFY(dialog == nullptr);
        return;
    }
    QVERIFY(dialog != nullptr && dialog->isVisible());
    auto *path = dialog->findChild<QLineEdit *>(u"addKeyPathField"_s);
    // Filled with the full path of the selected key, or left empty when nothing is selected.
    QCOMPARE(path->text(), pathShown.isEmpty() ? QString() : ssh(pathShown));
    // An empty field says so: no grey text that looks like a path.
    QCOMPARE(path->placeholderText(), QString());
    // Add is enabled only when the field holds a path.
    QCOMPARE(dialog->findChild<QPushButton *>(u"addKeyConfirmButton"_s)->isEnabled(),
             !pathShown.isEmpty());
    // Cancelled, so the sheet is gone before cleanup destroys the window.
    QTest::mouseClick(dialog->findChild<QPushButton *>(u"addKeyCancelButton"_s), Qt::LeftButton);
}

void TestKeysPane::passphraseErrorIsAnnounced()
{
    QVERIFY(m_pane->showKeys());
    QCOMPARE(m_pane->addKey(ssh(u"id_ed25519"_s), u"correct hose"_s), u"Bad passphrase"_s);
    auto *message = m_pane->addDialog()->findChild<QLabel *>(u"addKeyMessageLabel"_s);
    // To assistive technology (a screen reader, through AT-SPI) it is an alert, which it speaks.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(message);
    QVERIFY(face != nullptr);
    QCOMPARE(face->role(), QAccessible::AlertMessage);
    QCOMPARE(face->text(QAccessible::Name), u"Bad passphrase"_s);
    // Red, and readable on the sheet.
    const QColor shown = message->palette().color(QPalette::WindowText);
    const QColor background = message->palette().color(QPalette::Window);
    // 4.5 to 1 is the least contrast accepted for the red text against the window colour.
    QVERIFY2(keyhaven::platform::contrastRatio(shown, background) >= 4.5, qPrintable(shown.name()));
    // A hue under 20 or over 340 degrees counts as red, since the hue wraps round at 360.
    QVERIFY2(shown.toHsv().hsvHue() < 20 || shown.toHsv().hsvHue() > 340, qPrintable(shown.name()));
    // It also has to differ from the sheet's own text colour.
    QVERIFY(shown != m_pane->addDialog()->palette().color(QPalette::WindowText));

    // The next try is no error until it fails: while it is checked the message is plain again.
    auto *field = m_pane->addDialog()->findChild<QLineEdit *>(u"addKeyPassphraseField"_s);
    // The failed try emptied the field, so these clicks type the whole new passphrase.
    QTest::keyClicks(field, u"correct horse"_s);
    QTest::mouseClick(m_pane->addDialog()->findChild<QPushButton *>(u"addKeyConfirmButton"_s),
                      Qt::LeftButton);
    QCOMPARE(message->text(), u"Checking the passphrase…"_s);
    // Back to plain text while the check runs, so the screen reader is not told of an alert.
    QCOMPARE(face->role(), QAccessible::StaticText);
    QCOMPARE(message->palette().color(QPalette::WindowText),
             m_pane->addDialog()->palette().color(QPalette::WindowText));
    QPointer<QDialog> dialog = m_pane->addDialog();
    QVERIFY(keyhaven::test::waitUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
}

void TestKeysPane::longValuesShowWhole()
{
    // A key whose path and comment are longer than any column.
    const QString longName = u"id_"_s + QString(80, u'x') + u"_end"_s;
    const QString longComment = u"comment "_s + QString(80, u'y') + u" end"_s;
    QVERIFY(keyhaven::test::makeKey(ssh(longName), {u"ed25519"_s, QString(), longComment}));
    const auto remove = qScopeGuard([&] {
        QFile::remove(ssh(longName));
        QFile::remove(ssh(longName) + u".pub"_s);
    });
    QVERIFY(m_pane->showKeys());
    auto *list = m_pane->control<QTreeWidget>("keysList");
    // Middle elision keeps both the start and the end of a long value visible.
    QCOMPARE(list->textElideMode(), Qt::ElideMiddle);
    QTreeWidgetItem *row = m_pane->row(ssh(longName));
    QVERIFY(row != nullptr);
    for (const auto column :
         {KeysPaneDriver::Key, KeysPaneDriver::Comment, KeysPaneDriver::Fingerprint}) {
        // Narrower than its value, whose whole is the tool tip.
        if (column != KeysPaneDriver::Fingerprint)
            QVERIFY(list->columnWidth(column) <
                    list->fontMetrics().horizontalAdvance(row->text(column)));
        QVERIFY(!row->toolTip(column).isEmpty());
    }
    QCOMPARE(row->toolTip(KeysPaneDriver::Key), ssh(longName));
    QCOMPARE(row->toolTip(KeysPaneDriver::Comment), longComment);
    // The fingerprint's tool tip repeats its cell text.
    QCOMPARE(row->toolTip(KeysPaneDriver::Fingerprint), row->text(KeysPaneDriver::Fingerprint));
}

// QTEST_MAIN makes the QApplication that the widgets need and runs each slot between init and
// cleanup. The moc include is needed because the Q_OBJECT class is in this .cpp.
QTEST_MAIN(TestKeysPane)
#include "tst_keyspane.moc"
