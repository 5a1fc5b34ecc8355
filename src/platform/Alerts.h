#pragma once

#include <QString>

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

} // namespace keyhaven::platform
