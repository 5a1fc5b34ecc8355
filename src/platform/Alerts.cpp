#include "Alerts.h"

#include "Application.h"
#include "Log.h"
#include "Mnemonics.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace keyhaven::platform {
namespace {

// The three buttons of an alert, as added to its box.
struct AlertButtons
{
    QPushButton *defaultButton = nullptr;
    QPushButton *alternateButton = nullptr;
    QPushButton *otherButton = nullptr;

    AlertAnswer answerFor(const QAbstractButton *clicked) const
    {
        if (clicked == nullptr)
            return AlertAnswer::NoButton;
        if (clicked == defaultButton)
            return AlertAnswer::DefaultButton;
        if (clicked == alternateButton)
            return AlertAnswer::AlternateButton;
        if (clicked == otherButton)
            return AlertAnswer::OtherButton;
        return AlertAnswer::NoButton;
    }

    QAbstractButton *buttonFor(AlertAnswer answer) const
    {
        switch (answer) {
        case AlertAnswer::DefaultButton:
            return defaultButton;
        case AlertAnswer::AlternateButton:
            return alternateButton;
        case AlertAnswer::OtherButton:
            return otherButton;
        default:
            return nullptr;
        }
    }
};

AlertButtons fillAlertBox(QMessageBox &box, const AlertText &alert)
{
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(alert.title);
    box.setTextFormat(Qt::PlainText);
    box.setText(alert.title);
    box.setInformativeText(alert.message);
    // QMessageBox guesses rich text for the informative text; the label shows it literally.
    for (QLabel *label : box.findChildren<QLabel *>()) {
        if (label->objectName() == QLatin1String("qt_msgbox_informativelabel"))
            label->setTextFormat(Qt::PlainText);
    }
    AlertButtons buttons;
    // Each button can be pressed with Alt and a letter of its own, the default one's first.
    const QStringList texts =
        withMnemonics({alert.defaultButton, alert.alternateButton, alert.otherButton});
    // Right to left as the desktop orders action buttons: the default one stands last.
    if (!alert.otherButton.isEmpty())
        buttons.otherButton = box.addButton(texts.at(2), QMessageBox::ActionRole);
    if (!alert.alternateButton.isEmpty())
        buttons.alternateButton = box.addButton(texts.at(1), QMessageBox::ActionRole);
    buttons.defaultButton = box.addButton(texts.at(0), QMessageBox::ActionRole);
    box.setDefaultButton(buttons.defaultButton);
    // Only the buttons answer: with no reject-role button QMessageBox detects no escape button,
    // so Escape and the window's close button do nothing, unless the alert has a Cancel button.
    if (alert.cancelAnswer)
        box.setEscapeButton(buttons.buttonFor(*alert.cancelAnswer));
    return buttons;
}

// Every alert also goes to the log, once, as a warning: the journal keeps what the user was
// told after the box has gone, and what nobody could be shown.
void logAlert(const QString &intro, const AlertText &alert)
{
    logWarning(intro + alert.title + QStringLiteral(": ") + alert.message);
}

class LogAlertPresenter : public AlertPresenter
{
public:
    AlertAnswer runModalAlert(const AlertText &alert) override
    {
        logAlert(QStringLiteral("Alert, with no display to show it: "), alert);
        return AlertAnswer::Unattended;
    }
};

class MessageBoxAlertPresenter : public AlertPresenter
{
public:
    AlertAnswer runModalAlert(const AlertText &alert) override
    {
        // A dialog on a platform without a display would wait for an answer that never comes.
        if (Application *app = Application::shared(); app != nullptr && app->isHeadless())
            return logAlertPresenter().runModalAlert(alert);

        logAlert(QStringLiteral("Alert: "), alert);
        QMessageBox box;
        box.setWindowModality(Qt::ApplicationModal);
        const AlertButtons buttons = fillAlertBox(box, alert);
        box.exec();

        if (Application *app = Application::shared(); app != nullptr && app->isTerminating())
            return AlertAnswer::NoButton;
        return buttons.answerFor(box.clickedButton());
    }
};

} // namespace

AlertPresenter &modalAlertPresenter()
{
    static MessageBoxAlertPresenter presenter;
    return presenter;
}

AlertPresenter &logAlertPresenter()
{
    static LogAlertPresenter presenter;
    return presenter;
}

QMessageBox *beginAlertSheet(const AlertText &alert, QWidget *window,
                             std::function<void(AlertAnswer answer)> didEnd)
{
    logAlert(QStringLiteral("Alert: "), alert);
    auto *box = new QMessageBox(window);
    const AlertButtons buttons = fillAlertBox(*box, alert);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QDialog::finished, box, [box, buttons, didEnd = std::move(didEnd)](int) {
        // Closed by its close button: the box notes its Cancel button as clicked only after this.
        const AlertAnswer answer = buttons.answerFor(
            box->clickedButton() != nullptr ? box->clickedButton() : box->escapeButton());
        box->deleteLater();
        if (didEnd)
            didEnd(answer);
    });
    box->open();
    return box;
}

} // namespace keyhaven::platform
