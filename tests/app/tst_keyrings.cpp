// Keyhaven on each Secret Service that it is tested with (the session fixture's --keyring: GNOME
// Keyring, KeePassXC, KWallet), the same cases on each: the keys of the keyring load; a locked
// keyring whose unlock the user refuses gives the denied message; a locked keyring whose unlock
// nobody answers leaves the command line answering, and lets a quit end Keyhaven at once. The
// keyring stays locked once a case has locked
// it (nobody knows the fixture's password), so the unlocked cases come first.

#include "support/Keyring.h"
#include "support/KeyringPrompt.h"
#include "support/ProgramSupport.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using keyhaven::test::agentsServing;
using keyhaven::test::HangingPrompter;
using namespace Qt::StringLiterals;

namespace {

const QByteArray DeniedAlert = "Alert, with no display to show it: Problem Accessing Keychain: "
                               "Keyhaven was not allowed to access the keychain.";

QString keyring()
{
    return qEnvironmentVariable("KEYHAVEN_TEST_KEYRING", u"gnome"_s);
}

// KWallet and KeePassXC build their unlock dialogs lazily (Qt widgets, KDE's frameworks); on a
// machine loaded by the rest of the suite that has taken longer than the usual wait.
constexpr int UnlockPromptWaitMs = 60000;

// The keyring's own unlock dialog, on the keyring's display (KeePassXC's and KWallet's; GNOME
// Keyring's prompts go to the prompter on the bus).
QString unlockDialogTitle()
{
    return keyring() == u"keepassxc"_s ? u"Unlock Database - KeePassXC"_s : u"KDE Wallet Service"_s;
}

// xdotool on the keyring's display; its standard output, or none when it failed.
std::optional<QByteArray> xdotool(const QStringList &arguments)
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"DISPLAY"_s, qEnvironmentVariable("KEYHAVEN_TEST_KEYRING_DISPLAY"));
    tool.setProcessEnvironment(environment);
    tool.start(u"xdotool"_s, arguments);
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0)
        return std::nullopt;
    return tool.readAllStandardOutput().trimmed();
}

// The window of the unlock dialog, once it is up.
std::optional<QByteArray> unlockDialog()
{
    std::optional<QByteArray> window =
        xdotool({u"search"_s, u"--onlyvisible"_s, u"--name"_s, unlockDialogTitle()});
    if (window && !window->isEmpty())
        return window->split('\n').constFirst();
    return std::nullopt;
}

} // namespace

class TestKeyrings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void keysLoad_data();
    void keysLoad();
    void refusedUnlockIsDenied();
    void unansweredUnlockLeavesTheCommandLineAnswering();
    void unansweredUnlockLetsQuitEndAtOnce();

private:
    // Stores a passphrase, then locks the keyring for good (once).
    void lockKeyring();
    QProcess *startKeyhaven();
    // Waits until the keyring asks its user for the unlock.
    bool waitForUnlockPrompt(int promptsBefore);
    // The user refuses the unlock that is asked: the keyring's own dialog closed with Escape, or
    // the prompter told to refuse.
    bool refuseUnlock();
    // Waits until Keyhaven has told the refusal (its alert, in the log, once) and the keyring's
    // prompt is gone; the prompter is back to unlocking.
    void waitForRefusalTold(QProcess *keyhaven);

    QTemporaryDir m_dir;
    QString m_socket;
    QString m_envFile;
    std::unique_ptr<HangingPrompter> m_prompter; // GNOME Keyring's
    bool m_locked = false;
    keyhaven::test::OwnedProcesses m_processes;
};

void TestKeyrings::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_socket = m_dir.filePath(u"agent.sock"_s);
    m_envFile = m_dir.filePath(u"agent.env"_s);
    QVERIFY(keyhaven::test::configureAgent(m_socket, m_envFile));
    if (keyring() == u"gnome"_s) {
        m_prompter = std::make_unique<HangingPrompter>();
        QVERIFY(m_prompter->isRegistered());
    }
}

void TestKeyrings::cleanup()
{
    m_processes.clear();
    QVERIFY(keyhaven::test::stopAgentsServing(m_socket));
    QFile::remove(m_socket);
}

void TestKeyrings::lockKeyring()
{
    if (m_locked)
        return;
    QVERIFY(keyhaven::test::storePassphrase(m_dir.filePath(u"id_locked"_s), "locked away"));
    QVERIFY(keyhaven::test::lockDefaultCollection());
    m_locked = true;
}

QProcess *TestKeyrings::startKeyhaven()
{
    QProcess *keyhaven = m_processes.make();
    keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    keyhaven->start();
    return keyhaven->waitForStarted() ? keyhaven : nullptr;
}

bool TestKeyrings::waitForUnlockPrompt(int promptsBefore)
{
    if (m_prompter)
        return keyhaven::test::waitUntil([&] { return m_prompter->promptsBegun() > promptsBefore; },
                                         UnlockPromptWaitMs);
    return keyhaven::test::waitUntil([] { return unlockDialog().has_value(); }, UnlockPromptWaitMs);
}

bool TestKeyrings::refuseUnlock()
{
    if (m_prompter) {
        m_prompter->setRefusing(true);
        return true;
    }
    const std::optional<QByteArray> dialog = unlockDialog();
    return dialog && xdotool({u"windowfocus"_s, u"--sync"_s, QString::fromLatin1(*dialog), u"key"_s,
                              u"Escape"_s});
}

void TestKeyrings::waitForRefusalTold(QProcess *keyhaven)
{
    QByteArray log;
    QVERIFY2(keyhaven::test::waitUntil([&] {
                 log += keyhaven->readAllStandardError();
                 return log.contains(DeniedAlert);
             }),
             log.constData());
    QCOMPARE(log.count(DeniedAlert), 1);
    if (m_prompter)
        m_prompter->setRefusing(false);
    else
        QVERIFY(keyhaven::test::waitUntil([] { return !unlockDialog(); }));
}

void TestKeyrings::keysLoad_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("pem");
    QTest::addColumn<QString>("passphrase");
    QTest::newRow("ed25519") << u"ed25519"_s << false << u"an ed25519 passphrase"_s;
    QTest::newRow("RSA") << u"rsa"_s << false << u"an RSA passphrase"_s;
    QTest::newRow("ECDSA") << u"ecdsa"_s << false << u"an ECDSA passphrase"_s;
    QTest::newRow("PEM") << u"rsa"_s << true << u"a PEM passphrase"_s;
    QTest::newRow("non-ASCII passphrase") << u"ed25519"_s << false << u"pässwörd ☃ 鍵"_s;
}

void TestKeyrings::keysLoad()
{
    QFETCH(QString, type);
    QFETCH(bool, pem);
    QFETCH(QString, passphrase);
    const QString key =
        m_dir.filePath(u"id_"_s + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_'));
    QVERIFY(keyhaven::test::makeKey(
        key, {.type = type, .passphrase = passphrase, .comment = u"kh-"_s + type, .pem = pem}));
    QVERIFY(keyhaven::test::storePassphrase(key, passphrase.toUtf8()));

    QProcess *keyhaven = startKeyhaven();
    QVERIFY(keyhaven);
    // A PEM key keeps no comment: the agent names it by its file.
    const QStringList expected{pem ? key : u"kh-"_s + type};
    QVERIFY2(keyhaven::test::waitUntil(
                 [&] { return keyhaven::test::agentKeyComments(m_socket) == expected; }),
             keyhaven->readAllStandardError().constData());
    // (Only while the keyring is unlocked: a search of a locked KeePassXC brings up its dialog.)
    QVERIFY(keyhaven::test::clearKeyring());
}

void TestKeyrings::refusedUnlockIsDenied()
{
    lockKeyring();
    const int promptsBefore = m_prompter ? m_prompter->promptsBegun() : 0;
    QProcess *keyhaven = startKeyhaven();
    QVERIFY(keyhaven);
    QVERIFY(waitForUnlockPrompt(promptsBefore));
    QVERIFY(refuseUnlock());
    waitForRefusalTold(keyhaven);
    if (QTest::currentTestFailed())
        return;
    // The agent runs, without the key.
    QCOMPARE(keyhaven::test::agentKeyComments(m_socket), QStringList());
    if (m_prompter)
        QCOMPARE(m_prompter->promptsBegun() - promptsBefore, 1);
}

void TestKeyrings::unansweredUnlockLeavesTheCommandLineAnswering()
{
    lockKeyring();
    const int promptsBefore = m_prompter ? m_prompter->promptsBegun() : 0;
    QProcess *keyhaven = startKeyhaven();
    QVERIFY(keyhaven);
    QVERIFY(waitForUnlockPrompt(promptsBefore));
    // Its start waits in the keyring's search (which its own question to the bus answers).
    QVERIFY(keyhaven::test::waitUntil([] {
        QDBusMessage question =
            QDBusMessage::createMethodCall(u"org.keyhaven.Keyhaven"_s, u"/org/keyhaven/Keyhaven"_s,
                                           u"org.keyhaven.Keyhaven"_s, u"WaitingFor"_s);
        question.setAutoStartService(false);
        const QDBusReply<uint> reply = QDBusConnection::sessionBus().call(question);
        return reply.isValid() && reply.value() == 2; // the keyring's search
    }));

    for (const QStringList &arguments :
         {QStringList{u"--list-keys"_s},
          QStringList{u"--forget-key"_s, m_dir.filePath(u"id_x"_s)}}) {
        QProcess command;
        QElapsedTimer timer;
        timer.start();
        command.start(QStringLiteral(KEYHAVEN_EXECUTABLE), arguments);
        QVERIFY(command.waitForFinished(60000));
        const qint64 tookMs = timer.elapsed();
        const QByteArray errors = command.readAllStandardError();
        QCOMPARE(command.exitCode(), 3);
        QVERIFY2(errors.startsWith("keyhaven: Keyhaven is waiting for the keyring, which may be "
                                   "asking you to unlock it."),
                 errors.constData());
        // About two seconds, in a bound that a loaded machine meets.
        QVERIFY2(tookMs < 4000, qPrintable(u"%1 ms"_s.arg(tookMs)));
    }
    QCOMPARE(keyhaven->state(), QProcess::Running);

    // The prompt goes, as a user's refusal, so that the next case's comes up anew.
    QVERIFY(refuseUnlock());
    waitForRefusalTold(keyhaven);
}

void TestKeyrings::unansweredUnlockLetsQuitEndAtOnce()
{
    lockKeyring();
    const int promptsBefore = m_prompter ? m_prompter->promptsBegun() : 0;
    QProcess *keyhaven = startKeyhaven();
    QVERIFY(keyhaven);
    QVERIFY(waitForUnlockPrompt(promptsBefore));
    // The prompt comes after the agent's launch.
    QVERIFY2(agentsServing(m_socket).size() == 1, keyhaven->readAllStandardError().constData());

    QVERIFY(keyhaven::test::signalProcess(keyhaven->processId(), SIGTERM));
    // A bound that a loaded machine meets, not a measure: the quit does not wait for the user.
    QVERIFY2(keyhaven->waitForFinished(1000),
             qPrintable(u"Keyhaven did not quit within a second of the signal"_s));
    QCOMPARE(keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(keyhaven->exitCode(), 0);
    QVERIFY(keyhaven::test::waitUntil([&] { return agentsServing(m_socket).isEmpty(); }));
    QVERIFY(!QFileInfo::exists(m_envFile));
    const QByteArray log = keyhaven->readAllStandardError();
    QVERIFY2(!log.contains("Problem Accessing Keychain"), log.constData());
}

QTEST_GUILESS_MAIN(TestKeyrings)
#include "tst_keyrings.moc"
