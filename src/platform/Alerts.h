#pragma once

#include <QString>

#include <functional>
#include <optional>

class QMessageBox;
class QWidget;

namespace keyhaven::platform {

// Answers of an alert, by the button that closed it, with the codes the platform gives them.
enum class AlertAnswer : int {
    DefaultButton = 1,
    AlternateButton = 0,
    OtherButton = -1,
    NoButton = -2,   // closed without a button, e.g. when the application terminates
    Unattended = -3, // nobody could be asked (no display): the alert only went to the log
};

// The buttons' texts are those the user reads; each button gets a mnemonic of its own (a text
// may bring its own, marked with "&").
struct AlertText
{
    QString title;
    QString message; // shown exactly as given, never as markup or a format
    QString defaultButton;
    QString alternateButton;
    QString otherButton;
    // The answer that Escape and the window's close button give: that of the alert's Cancel
    // button. None: only the buttons answer.
    std::optional<AlertAnswer> cancelAnswer = std::nullopt;
};

// Puts a question to the user and blocks until it is answered.
class AlertPresenter
{
public:
    virtual ~AlertPresenter() = default;
    virtual AlertAnswer runModalAlert(const AlertText &alert) = 0;
};

// The real one: an application-modal QMessageBox, whose title and message also go to the log as
// a warning. While the application has no display it answers as the log presenter below does.
AlertPresenter &modalAlertPresenter();

// Without a display: writes the alert's title and message to the log (a warning) and answers
// AlertAnswer::Unattended at once. The caller decides by itself, or leaves things as they are.
AlertPresenter &logAlertPresenter();

// Logs the alert as a warning, shows it as a sheet on `window` (window-modal) and returns at
// once; `didEnd` gets the answer of the button that closed it, with the codes of a modal alert.
// Return chooses the default button; Escape and the close button give the alert's cancelAnswer,
// and do nothing when it has none. The sheet is a
// child of `window` while it is up and is deleted after `didEnd` has run.
QMessageBox *beginAlertSheet(const AlertText &alert, QWidget *window,
                             std::function<void(AlertAnswer answer)> didEnd);

} // namespace keyhaven::platform
