// The real alert: a QMessageBox that only its buttons answer.
#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/DeferredDelivery.h"
#include "platform/Mnemonics.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

using namespace keyhaven::platform;

namespace {

// The alert every test shows. Its message mixes an HTML tag, printf and Qt placeholders, an entity
// and a line break, so showsTextsExactly can check that none of them is interpreted. Its three
// button titles start with R, Q and C, which that test expects back from mnemonicOf as "r", "q"
// and "c".
const AlertText Alert{QStringLiteral("Problem Initializing ssh-agent"),
                      QStringLiteral("<b>not bold</b> %@ %d %1 &amp;\nline two"),
                      QStringLiteral("Relaunch Agent"), QStringLiteral("Quit Keyhaven"),
                      QStringLiteral("Configure...")};

// The button that reads `title` (its mnemonic marker aside).
QAbstractButton *buttonTitled(QMessageBox *box, const QString &title)
{
    // Titles are compared with the mnemonic marker removed, because each button may carry one;
    // showsTextsExactly expects exactly one key per button.
    for (QAbstractButton *button : box->buttons()) {
        if (withoutMnemonic(button->text()) == title)
            return button;
    }
    // Null when no button reads `title`; every caller clicks the result at once, so it must pass a
    // title the alert has.
    return nullptr;
}

// Runs `whileUp` with the alert box once it is up, from the alert's own event loop.
AlertAnswer runAlert(const AlertText &alert, const std::function<void(QMessageBox *)> &whileUp)
{
    // A zero-interval timer fires whenever an event loop is idle, including the nested loop that
    // runModalAlert runs, so it finds the box once that loop is showing it.
    QTimer poll;
    bool done = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The timer keeps firing until `poll` goes out of scope; `done` limits `whileUp` to one
        // run, and the visibility check skips any moment when the box exists but is not yet shown.
        if (done || box == nullptr || !box->isVisible())
            return;
        done = true;
        whileUp(box);
    });
    poll.start(0);
    // The timer must be started before this call, because runModalAlert does not return until the
    // box is answered; `poll` stays alive on this stack frame for as long as the box is up.
    return modalAlertPresenter().runModalAlert(alert);
}

// Each way to answer (a button by its title, or Return for none) and the code it gives.
void addButtonRows()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("answer");
    QTest::newRow("default") << Alert.defaultButton << 1;
    QTest::newRow("alternate") << Alert.alternateButton << 0;
    QTest::newRow("other") << Alert.otherButton << -1;
    // An empty title stands for pressing Return, which must give the default button's code, 1.
    QTest::newRow("Return") << QString() << 1;
}

// The messages of the log that name the alert's title, with their types.
QList<std::pair<QtMsgType, QString>> aboutAlert(const keyhaven::test::LogCapture &log)
{
    QList<std::pair<QtMsgType, QString>> found;
    for (const auto &message : log.messages) {
        // Matching on the title picks out the alert's entries and ignores any other message the
        // capture holds.
        if (message.second.contains(Alert.title))
            found.append(message);
    }
    return found;
}

} // namespace

// Qt Test runs each private slot as a test; a `_data` slot fills the rows that its namesake reads
// through QFETCH.
class TestAlerts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void showsTextsExactly();
    void buttonsAnswer_data();
    void buttonsAnswer();
    void escapeAndClose_data();
    void escapeAndClose();
    void deferredCallWaitsForTheAlert();
    void sheetAnswersLater_data();
    void sheetAnswersLater();
    void withoutDisplayAlertGoesToTheLog();
    void eachAlertIsLoggedOnce_data();
    void eachAlertIsLoggedOnce();
};

void TestAlerts::showsTextsExactly()
{
    QString title, text, informative, windowTitle;
    Qt::TextFormat textFormat = Qt::AutoText, informativeFormat = Qt::AutoText;
    Qt::WindowModality modality = Qt::NonModal;
    QStringList buttons;
    QStringList mnemonics;
    // The box is read from inside its own loop and then answered through its first button, so
    // runModalAlert returns. The QCOMPAREs come after the call, because a failing QCOMPARE inside
    // the lambda would only return from the lambda.
    runAlert(Alert, [&](QMessageBox *box) {
        windowTitle = box->windowTitle();
        text = box->text();
        textFormat = box->textFormat();
        modality = box->windowModality();
        // The informative label is found by the object name that QMessageBox gives it; if no such
        // label exists, `informative` stays empty and the comparison below fails.
        auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        if (label != nullptr) {
            informative = label->text();
            informativeFormat = label->textFormat();
        }
        for (QAbstractButton *button : box->buttons()) {
            buttons.append(withoutMnemonic(button->text()));
            mnemonics.append(mnemonicOf(button->text()));
        }
        box->buttons().constFirst()->click();
    });
    QCOMPARE(windowTitle, Alert.title);
    QCOMPARE(text, Alert.title);
    QCOMPARE(textFormat, Qt::PlainText);
    QCOMPARE(informative, Alert.message);
    QCOMPARE(informativeFormat, Qt::PlainText);
    QCOMPARE(modality, Qt::ApplicationModal);
    // Sorted so the check does not depend on the order in which the box lays out its buttons.
    // Sorted by title, the buttons come out as other, alternate, default: "Configure...", "Quit
    // Keyhaven", "Relaunch Agent".
    buttons.sort();
    QCOMPARE(buttons, (QStringList{Alert.otherButton, Alert.alternateButton, Alert.defaultButton}));
    // Each button has a key of its own.
    mnemonics.sort();
    QCOMPARE(mnemonics, (QStringList{"c", "q", "r"}));
}

void TestAlerts::buttonsAnswer_data()
{
    addButtonRows();
}

void TestAlerts::buttonsAnswer()
{
    QFETCH(QString, button);
    QFETCH(int, answer);
    const AlertAnswer result = runAlert(Alert, [&](QMessageBox *box) {
        // Return goes to the box itself, so the box's default button handles it.
        if (button.isEmpty())
            QTest::keyClick(box, Qt::Key_Return);
        else
            buttonTitled(box, button)->click();
    });
    QCOMPARE(int(result), answer);
}

void TestAlerts::escapeAndClose_data()
{
    QTest::addColumn<bool>("sheet");
    QTest::addColumn<QString>("key");      // "Escape", or "close" for the window's close button
    QTest::addColumn<int>("cancelAnswer"); // the alert's Cancel button, or -9 for none
    // 2 kinds × 2 keys × 3 Cancel setups make 12 rows; -9 marks "no Cancel button".
    for (const bool sheet : {false, true}) {
        const char *kind = sheet ? "sheet" : "modal alert";
        for (const char *key : {"Escape", "close"}) {
            QTest::addRow("%s, %s, no Cancel button", kind, key) << sheet << key << -9;
            QTest::addRow("%s, %s, Cancel as default", kind, key) << sheet << key << 1;
            QTest::addRow("%s, %s, Cancel as other", kind, key) << sheet << key << -1;
        }
    }
}

void TestAlerts::escapeAndClose()
{
    QFETCH(bool, sheet);
    QFETCH(QString, key);
    QFETCH(int, cancelAnswer);

    AlertText alert = Alert;
    // For example, "Cancel as other" renames the other button to Cancel and sets cancelAnswer to
    // -1, so Escape or close must answer -1.
    if (cancelAnswer != -9) {
        alert.cancelAnswer = AlertAnswer(cancelAnswer);
        (cancelAnswer == 1 ? alert.defaultButton : alert.otherButton) = QStringLiteral("Cancel");
    }
    // Without a Cancel button, the alert is still up afterwards, and a button answers it.
    const auto press = [&](QMessageBox *box) {
        if (key == QLatin1String("Escape"))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->close();
        // If Escape or close was ignored, the box is still visible; the alternate button then
        // answers it with 0, and `stillUp` records which case happened.
        const bool stillUp = box->isVisible();
        if (stillUp)
            buttonTitled(box, alert.alternateButton)->click();
        return stillUp;
    };
    // Without a Cancel button, the expected answer comes from the alternate click in `press`; with
    // one, it is the Cancel button's own code.
    const int expected = cancelAnswer == -9 ? int(AlertAnswer::AlternateButton) : cancelAnswer;
    bool stillUp = false;
    if (sheet) {
        QWidget window;
        window.show();
        QList<int> answers;
        // beginAlertSheet returns at once with the sheet shown, so `press` runs directly, without
        // a polling timer.
        QMessageBox *box = beginAlertSheet(
            alert, &window, [&answers](AlertAnswer result) { answers.append(int(result)); });
        stillUp = press(box);
        // The callback has already run by the time `press` returns, so `answers` is checked
        // without waiting. The box itself leaves the window's children only later, hence the
        // QTRY_VERIFY.
        QCOMPARE(answers, QList<int>{expected});
        QTRY_VERIFY(window.findChild<QMessageBox *>() == nullptr);
    } else {
        const AlertAnswer result = runAlert(alert, [&](QMessageBox *box) { stillUp = press(box); });
        QCOMPARE(int(result), expected);
    }
    // True exactly for the rows without a Cancel button, which shows that Escape and close changed
    // nothing there.
    QCOMPARE(stillUp, cancelAnswer == -9);
}

void TestAlerts::deferredCallWaitsForTheAlert()
{
    QStringList journal;
    QTimer later;
    int rounds = 0;
    // A call queued while the alert is up must not run in the alert's nested loop. The journal
    // proves it waits until runModalAlert has returned and the deferred queue is drained.
    const AlertAnswer result = runAlert(Alert, [&](QMessageBox *box) {
        performDeferred([&] { journal.append(QStringLiteral("deferred call")); });
        // Let the alert's loop go idle a few times before answering.
        QObject::connect(&later, &QTimer::timeout, box, [&, box] {
            if (++rounds < 5)
                return;
            later.stop();
            journal.append(QStringLiteral("answered"));
            buttonTitled(box, Alert.defaultButton)->click();
        });
        later.start(10);
    });
    journal.append(QStringLiteral("alert returned"));
    QCOMPARE(result, AlertAnswer::DefaultButton);
    QVERIFY(keyhaven::test::runDeferredCalls());
    QCOMPARE(journal, (QStringList{"answered", "alert returned", "deferred call"}));
}

void TestAlerts::sheetAnswersLater_data()
{
    // The same codes as a modal alert.
    addButtonRows();
}

void TestAlerts::sheetAnswersLater()
{
    QFETCH(QString, button);
    QFETCH(int, answer);
    // Alert is built without a cancelAnswer, so Escape and close must leave the sheet up with no
    // answer yet. Only a button or Return answers it, with the same codes as a modal alert.
    QWidget window;
    window.show();
    QList<int> answers;
    QMessageBox *sheet = beginAlertSheet(
        Alert, &window, [&answers](AlertAnswer result) { answers.append(int(result)); });
    QVERIFY(sheet->isVisible()); // returned at once, with the sheet up
    QCOMPARE(sheet->parentWidget(), &window);
    QCOMPARE(sheet->windowModality(), Qt::WindowModal);
    QCOMPARE(sheet->informativeText(), Alert.message);

    QTest::keyClick(sheet, Qt::Key_Escape);
    sheet->close();
    QVERIFY(sheet->isVisible());
    QVERIFY(answers.isEmpty());

    if (button.isEmpty())
        QTest::keyClick(sheet, Qt::Key_Return);
    else
        buttonTitled(sheet, button)->click();
    QCOMPARE(answers, QList<int>{answer});
    QTRY_VERIFY(window.findChild<QMessageBox *>() == nullptr);
}

void TestAlerts::withoutDisplayAlertGoesToTheLog()
{
    // With setHeadless(true), alerts are presented as having no display; the Application lives
    // only for this test.
    Application application;
    application.setHeadless(true);
    // The whole alert, exactly as it is, in one entry of the log.
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Alert, with no display to show it: ") +
                                    Alert.title + QStringLiteral(": ") + Alert.message));
    // Nobody could answer a box: none comes up, and the answer says that nobody was asked.
    QCOMPARE(modalAlertPresenter().runModalAlert(Alert), AlertAnswer::Unattended);
    // Checks that no box was ever created, not only that none is visible.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestAlerts::eachAlertIsLoggedOnce_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("logged");
    const QString text = Alert.title + QStringLiteral(": ") + Alert.message;
    // Shown alerts are logged as "Alert: " followed by the title and message; the headless case
    // uses the no-display prefix instead.
    QTest::newRow("modal alert") << "modal alert" << QStringLiteral("Alert: ") + text;
    QTest::newRow("sheet") << "sheet" << QStringLiteral("Alert: ") + text;
    QTest::newRow("without a display")
        << "without a display" << QStringLiteral("Alert, with no display to show it: ") + text;
}

// Exactly one warning about the alert must be logged. In the modal case it is also checked while
// the box is up, so the entry exists before any answer; the final comparison shows that answering
// adds no second entry.
void TestAlerts::eachAlertIsLoggedOnce()
{
    QFETCH(QString, kind);
    QFETCH(QString, logged);
    const QList<std::pair<QtMsgType, QString>> expected{{QtWarningMsg, logged}};

    Application application;
    application.setHeadless(kind == QLatin1String("without a display"));
    keyhaven::test::LogCapture log;
    if (kind == QLatin1String("modal alert")) {
        // In the log while it waits for the user, who may never answer.
        QList<std::pair<QtMsgType, QString>> whileUp;
        runAlert(Alert, [&](QMessageBox *box) {
            whileUp = aboutAlert(log);
            buttonTitled(box, Alert.defaultButton)->click();
        });
        QCOMPARE(whileUp, expected);
    } else if (kind == QLatin1String("sheet")) {
        QWidget window;
        window.show();
        // An empty callback is given, because this row does not need the answer.
        QMessageBox *sheet = beginAlertSheet(Alert, &window, {});
        QCOMPARE(aboutAlert(log), expected);
        buttonTitled(sheet, Alert.defaultButton)->click();
        QTRY_VERIFY(window.findChild<QMessageBox *>() == nullptr);
    } else {
        QCOMPARE(modalAlertPresenter().runModalAlert(Alert), AlertAnswer::Unattended);
    }
    QCOMPARE(aboutAlert(log), expected);
}

QTEST_MAIN(TestAlerts)
#include "tst_alerts.moc"
