// The agent's question before a key's use: what it shows of the agent's prompt, and how each
// answer (or none) comes out. Deny is what happens unless the user allows.

#include "askpass/AskPassDialog.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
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
};

void TestAskPassDialog::parsesTheAgentsPrompt_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("fingerprint");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<QString>("unparsed");

    const QString fp = u"SHA256:n3Vx1u0dc5qQ8nYF7q4aJ0l2l7vQ1eWc3v8b3t0m3ZE"_s;
    QTest::newRow("plain") << u"Allow use of key me@laptop?\nKey fingerprint %1."_s.arg(fp)
                           << u"me@laptop"_s << fp << QStringList() << QString();
    QTest::newRow("comment with a question mark and blanks")
        << u"Allow use of key who? me?\nKey fingerprint %1."_s.arg(fp) << u"who? me"_s << fp
        << QStringList() << QString();
    QTest::newRow("forwarded: the path follows")
        << u"Allow use of key k?\nKey fingerprint %1.\nfrom a to b"_s.arg(fp) << u"k"_s << fp
        << QStringList{u"from a to b"_s} << QString();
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
    AskPassDialog dialog(parseKeyQuestion(u"Allow use of key k?\nKey fingerprint SHA256:x."_s), 1);
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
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
    QVERIFY(finished.size() == 1 || finished.wait(20000));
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
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }
    QVERIFY(found);
    QVERIFY(dialog.findChildren<QLabel *>().last()->text().contains(u"30 seconds"_s));
}

QTEST_MAIN(TestAskPassDialog)
#include "tst_askpassdialog.moc"
