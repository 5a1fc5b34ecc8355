// The agent's question before a key's use: what it shows of the agent's prompt, and how each
// answer (or none) comes out. Deny is what happens unless the user allows.

#include "askpass/AskPassDialog.h"

#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace keyhaven::askpass;
using namespace Qt::StringLiterals;

class TestAskPassDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesTheAgentsPrompt_data();
    void parsesTheAgentsPrompt();
    void answers_data();
    void answers();
    void shownAsPlainText();
    void program_data();
    void program();
};

void TestAskPassDialog::parsesTheAgentsPrompt_data()
{
    // The parser's four outputs; a prompt it does not recognise keeps only unparsed.
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("fingerprint");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<QString>("unparsed");

    const QString fp = u"SHA256:n3Vx1u0dc5qQ8nYF7q4aJ0l2l7vQ1eWc3v8b3t0m3ZE"_s;
    QTest::newRow("plain") << u"Allow use of key me@laptop?\nKey fingerprint %1."_s.arg(fp)
                           << u"me@laptop"_s << fp << QStringList() << QString();
    // The comment runs to the last question mark on the first line, so "who? me?" gives "who? me".
    QTest::newRow("comment with a question mark and blanks")
        << u"Allow use of key who? me?\nKey fingerprint %1."_s.arg(fp) << u"who? me"_s << fp
        << QStringList() << QString();
    // Lines after the fingerprint line are kept as details, one entry per line.
    QTest::newRow("forwarded: the path follows")
        << u"Allow use of key k?\nKey fingerprint %1.\nfrom a to b"_s.arg(fp) << u"k"_s << fp
        << QStringList{u"from a to b"_s} << QString();
    // A prompt of another form leaves comment and fingerprint empty and is kept whole.
    QTest::newRow("another prompt") << u"Enter passphrase:"_s << QString() << QString()
                                    << QStringList() << u"Enter passphrase:"_s;
}

void TestAskPassDialog::parsesTheAgentsPrompt()
{
    QFETCH(QString, prompt);
    const KeyQuestion question = parseKeyQuestion(prompt);
    QTEST(question.comment, "comment");
    QTEST(question.fingerprint, "fingerprint");
    QTEST(question.details, "details");
    QTEST(question.unparsed, "unparsed");
}

void TestAskPassDialog::answers_data()
{
    QTest::addColumn<QString>("action");
    // Only the two Allow rows accept; every other way out, including doing nothing, rejects.
    QTest::addColumn<int>("result");

    QTest::newRow("Return: Deny is the default") << u"return"_s << int(QDialog::Rejected);
    QTest::newRow("Escape") << u"escape"_s << int(QDialog::Rejected);
    QTest::newRow("window closed") << u"close"_s << int(QDialog::Rejected);
    QTest::newRow("Allow clicked") << u"allow"_s << int(QDialog::Accepted);
    QTest::newRow("Allow by its mnemonic") << u"alt+a"_s << int(QDialog::Accepted);
    QTest::newRow("no answer within the time limit") << u"wait"_s << int(QDialog::Rejected);
}

void TestAskPassDialog::answers()
{
    QFETCH(QString, action);
    // The second argument is the time limit, one second, so the "wait" row, which does nothing,
    // ends quickly.
    AskPassDialog dialog(parseKeyQuestion(u"Allow use of key k?\nKey fingerprint SHA256:x."_s), 1);
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Deny is the default button, which is why Return rejects.
    QVERIFY(dialog.denyButton()->isDefault());
    QVERIFY(!dialog.allowButton()->isDefault());
    if (action == u"return"_s)
        QTest::keyClick(&dialog, Qt::Key_Return);
    else if (action == u"escape"_s)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else if (action == u"close"_s)
        dialog.close();
    else if (action == u"allow"_s)
        QTest::mouseClick(dialog.allowButton(), Qt::LeftButton);
    else if (action == u"alt+a"_s)
        QTest::keyClick(&dialog, Qt::Key_A, Qt::AltModifier);
    // A key click may already have ended the dialog; otherwise wait up to 20 seconds, long enough
    // for the one-second limit.
    QVERIFY(finished.size() == 1 || finished.wait(20000));
    // The first argument of finished is the dialog's result code.
    QTEST(finished.first().first().toInt(), "result");
}

void TestAskPassDialog::shownAsPlainText()
{
    AskPassDialog dialog(
        parseKeyQuestion(u"Allow use of key <b>bold</b>?\nKey fingerprint SHA256:x."_s), 30);
    bool found = false;
    for (const QLabel *label : dialog.findChildren<QLabel *>()) {
        if (label->text().contains(u"<b>bold</b>"_s)) {
            found = true;
            // Every label showing the raw tags must be plain text, or Qt could render them.
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }
    QVERIFY(found);
    // The last label states the time limit: 30 gives "30 seconds".
    QVERIFY(dialog.findChildren<QLabel *>().last()->text().contains(u"30 seconds"_s));

    // The security key's notice: the agent's words as they are, and no button to answer.
    PresenceNotice notice(u"Confirm user presence for key ED25519-SK SHA256:x"_s);
    // The title is fixed; the agent's words appear only in the label.
    QCOMPARE(notice.windowTitle(), u"Touch Your Security Key"_s);
    QCOMPARE(notice.findChildren<QLabel *>().first()->text(),
             u"Confirm user presence for key ED25519-SK SHA256:x"_s);
    QCOMPARE(notice.findChildren<QPushButton *>().size(), 0);
}

void TestAskPassDialog::program_data()
{
    QTest::addColumn<QString>("kind"); // SSH_ASKPASS_PROMPT; "-": not set
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("exitCode"); // -1: still up until it is ended, as the agent ends it
    QTest::addColumn<QByteArray>("said");

    // "-" leaves SSH_ASKPASS_PROMPT unset, which the program treats as a request for a passphrase
    // and refuses.
    QTest::newRow("a passphrase is never asked for")
        << u"-"_s << true << 1 << QByteArray("asks only for confirmations");
    QTest::newRow("an unknown kind of question")
        << u"secret"_s << true << 1 << QByteArray("asks only for confirmations");
    QTest::newRow("no display: denied")
        << u"confirm"_s << false << 1 << QByteArray("no display to ask on");
    QTest::newRow("no answer within ConfirmTimeLimit: denied")
        << u"confirm"_s << true << 1 << QByteArray();
    // The "none" kind shows the touch notice and waits to be ended, hence -1.
    QTest::newRow("a security key's touch notice") << u"none"_s << true << -1 << QByteArray();
}

void TestAskPassDialog::program()
{
    QFETCH(QString, kind);
    QFETCH(bool, display);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, said);
    // The question's time limit, from Keyhaven's preferences.
    {
        QSettings settings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                               u"/Keyhaven/Keyhaven.conf"_s,
                           QSettings::IniFormat);
        settings.setValue(u"ConfirmTimeLimit"_s, 1);
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removing the inherited value makes the "-" row truly unset.
    environment.remove(u"SSH_ASKPASS_PROMPT"_s);
    if (kind != u"-"_s)
        environment.insert(u"SSH_ASKPASS_PROMPT"_s, kind);
    // Every display variable goes, so only the row's `display` decides; offscreen then gives Qt a
    // platform without a screen.
    for (const QString &name : {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"QT_QPA_PLATFORM"_s})
        environment.remove(name);
    if (display)
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    QProcess askpass;
    askpass.setProcessEnvironment(environment);
    askpass.start(QStringLiteral(KEYHAVEN_ASKPASS),
                  {u"Allow use of key k?\nKey fingerprint SHA256:x."_s});
    QVERIFY(askpass.waitForStarted());
    if (exitCode < 0) {
        // Up until the agent ends it, once the key has been touched (SIGTERM).
        askpass.terminate();
        QVERIFY(askpass.waitForFinished(20000));
        QCOMPARE(askpass.readAllStandardOutput(), QByteArray());
        return;
    }
    QVERIFY(askpass.waitForFinished(20000));
    QCOMPARE(askpass.exitStatus(), QProcess::NormalExit);
    QCOMPARE(askpass.exitCode(), exitCode);
    // Nothing on standard output: the agent would read it as an answer.
    QCOMPARE(askpass.readAllStandardOutput(), QByteArray());
    // An empty `said` always matches, so those rows check only the exit code and silent standard
    // output.
    QVERIFY2(askpass.readAllStandardError().contains(said), qPrintable(kind));
}

QTEST_MAIN(TestAskPassDialog)
#include "tst_askpassdialog.moc"
