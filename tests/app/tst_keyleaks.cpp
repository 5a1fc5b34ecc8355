// No passphrase leaks from the Keys page or the command line: it is in no message, no log line
// and no output, here or of the real program. CTest runs this under strace (exec-trace.sh), which
// records the command line and the environment of every program started below, the children of
// Keyhaven among them, and fails the test when the passphrase is in any of them.

#include "keys/KeySession.h"
#include "keys/KeyTestSupport.h"
#include "prefs/KeysPaneDriver.h"
#include "session/SessionBus.h"
#include "support/LogCapture.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTest>

using keyhaven::test::KeysPaneDriver;
using keyhaven::test::LogCapture;
using namespace Qt::StringLiterals;

namespace {

// ASCII, so that the trace, which writes other bytes as escapes, shows it as it is.
const QString Secret = QStringLiteral(KEYHAVEN_LEAK_SECRET);

} // namespace

class TestKeyLeaks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void noPassphraseInAnyTextOrOutput();

private:
    // Runs the program with `input`; keeps everything it printed.
    int run(const QStringList &arguments, const QByteArray &input);
    static QString ssh(const QString &name) { return QDir::home().filePath(u".ssh/"_s + name); }

    QString m_socket;
    QStringList m_texts; // everything said anywhere, to be searched for the passphrase
    std::unique_ptr<QProcess> m_instance;
};

void TestKeyLeaks::initTestCase()
{
    QVERIFY(keyhaven::test::clearKeyring());
    // Two keys take the passphrase (ssh-keygen reads it from its input); to the third it is a
    // wrong one.
    QVERIFY(keyhaven::test::makeKey(ssh(u"id_secret"_s), {u"ed25519"_s, Secret, u"kh-secret"_s}));
    QVERIFY(keyhaven::test::makeKey(ssh(u"id_third"_s), {u"ed25519"_s, Secret, u"kh-third"_s}));
    QVERIFY(keyhaven::test::makeKey(ssh(u"id_other"_s),
                                    {u"ed25519"_s, u"another one"_s, u"kh-other"_s}));
    m_socket = QDir::home().filePath(u"agent.sock"_s);
    QVERIFY(keyhaven::test::setProgramPreferences({{u"SocketPath"_s, m_socket}}));
}

void TestKeyLeaks::cleanupTestCase()
{
    if (m_instance && m_instance->state() != QProcess::NotRunning) {
        m_instance->terminate();
        m_instance->waitForFinished(20000);
    }
    keyhaven::test::clearKeyring();
}

int TestKeyLeaks::run(const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(QStringLiteral(KEYHAVEN_EXECUTABLE), arguments);
    if (!process.waitForStarted())
        return -1;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return -1;
    m_texts << QString::fromUtf8(process.readAllStandardOutput())
            << QString::fromUtf8(process.readAllStandardError());
    return process.exitCode();
}

void TestKeyLeaks::noPassphraseInAnyTextOrOutput()
{
    LogCapture log;
    const QByteArray line = Secret.toUtf8() + '\n';

    // The command line with no Keyhaven running: the right passphrase, and a wrong one.
    QCOMPARE(run({u"--add-key"_s, ssh(u"id_secret"_s)}, line), 0);
    QCOMPARE(run({u"--add-key"_s, ssh(u"id_other"_s)}, line), 1);

    // Keyhaven starts, and loads the stored key through ssh-add.
    m_instance = std::make_unique<QProcess>();
    m_instance->start(QStringLiteral(KEYHAVEN_EXECUTABLE), QStringList());
    QVERIFY(m_instance->waitForStarted());
    using keyhaven::session::RunningInstance;
    QVERIFY(keyhaven::test::waitUntil([this] {
        return RunningInstance::find() == RunningInstance::State::Running &&
               keyhaven::test::agentKeyComments(m_socket) == QStringList{u"kh-secret"_s};
    }));

    // Through the running Keyhaven: a wrong passphrase, a right one, a list and a removal.
    QCOMPARE(run({u"--add-key"_s, ssh(u"id_other"_s)}, line), 1);
    QCOMPARE(run({u"--add-key"_s, ssh(u"id_third"_s)}, line), 0);
    QCOMPARE(run({u"--list-keys"_s}, {}), 0);
    QCOMPARE(run({u"--forget-key"_s, ssh(u"id_third"_s)}, {}), 0);

    // The Keys page, with the running agent and with a private one.
    keyhaven::keys::KeySession session;
    for (const std::optional<QString> &socket :
         {std::optional(m_socket), std::optional<QString>()}) {
        session.setAgentSocket(socket);
        KeysPaneDriver pane(session);
        QVERIFY(pane.showKeys());
        m_texts << pane.addKey(ssh(u"id_other"_s), Secret).value_or(u"<added>"_s)
                << pane.addKey(ssh(u"id_third"_s), Secret).value_or(u"<added>"_s) << pane.status();
        QVERIFY(pane.forgetKey(ssh(u"id_third"_s), true));
        m_texts << pane.status();
        for (QLabel *label : pane.prefs().window()->findChildren<QLabel *>())
            m_texts << label->text();
    }
    QVERIFY(m_texts.contains(u"Bad passphrase"_s));

    // Keyhaven quits; its log is all there.
    m_instance->terminate();
    QVERIFY(m_instance->waitForFinished(20000));
    m_texts << QString::fromUtf8(m_instance->readAllStandardOutput())
            << QString::fromUtf8(m_instance->readAllStandardError());
    m_texts << log.lines;
    for (const QString &text : std::as_const(m_texts))
        QVERIFY2(!text.contains(Secret), qPrintable(text));
}

QTEST_MAIN(TestKeyLeaks)
#include "tst_keyleaks.moc"
