#pragma once

#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

namespace keyhaven::platform {

// Answers of a modal alert, by the button that closed it.
enum AlertAnswer : int {
    AlertDefaultReturn = 1,
    AlertAlternateReturn = 0,
    AlertOtherReturn = -1,
    AlertNoAnswer = -2, // closed without a button, e.g. when the application terminates
};

struct AlertText
{
    QString title;
    QString message; // shown exactly as given, never as markup or a format
    QString defaultButton;
    QString alternateButton;
    QString otherButton;
};

// Puts a question to the user and blocks until it is answered.
class AlertPresenter
{
public:
    virtual ~AlertPresenter() = default;
    virtual int runModalAlert(const AlertText &alert) = 0;
};

// The real one: an application-modal QMessageBox.
AlertPresenter &modalAlertPresenter();

// Shows the alert as a sheet on `window` (window-modal) and returns at once; `didEnd` gets the
// answer of the button that closed it, with the codes of a modal alert. Return chooses the
// default button; Escape and the close button do nothing. The sheet is a child of `window`
// while it is up and is deleted after `didEnd` has run.
QMessageBox *beginAlertSheet(const AlertText &alert, QWidget *window,
                             std::function<void(int answer)> didEnd);

} // namespace keyhaven::platform
