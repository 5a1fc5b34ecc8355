#include "Alerts.h"

#include "Application.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace keyhaven::platform {
namespace {

class MessageBoxAlertPresenter : public AlertPresenter
{
public:
    int runModalAlert(const AlertText &alert) override
    {
        QMessageBox box;
        box.setWindowModality(Qt::ApplicationModal);
        box.setIcon(QMessageBox::Warning);
        box.setWindowTitle(alert.title);
        box.setTextFormat(Qt::PlainText);
        box.setText(alert.title);
        box.setInformativeText(alert.message);
        // QMessageBox guesses rich text for the informative text; a label shows it literally.
        for (QLabel *label : box.findChildren<QLabel *>()) {
            if (label->objectName() == QLatin1String("qt_msgbox_informativelabel"))
                label->setTextFormat(Qt::PlainText);
        }
        QPushButton *defaultButton = box.addButton(alert.defaultButton, QMessageBox::ActionRole);
        QPushButton *alternateButton = alert.alternateButton.isEmpty()
                                           ? nullptr
                                           : box.addButton(alert.alternateButton,
                                                           QMessageBox::ActionRole);
        QPushButton *otherButton = alert.otherButton.isEmpty()
                                       ? nullptr
                                       : box.addButton(alert.otherButton, QMessageBox::ActionRole);
        box.setDefaultButton(defaultButton);
        // Only the buttons answer. With no reject-role button QMessageBox detects no escape
        // button, so Escape and the window's close button do nothing.
        box.exec();

        if (Application *app = Application::shared(); app != nullptr && app->isTerminating())
            return AlertNoAnswer;
        const QAbstractButton *clicked = box.clickedButton();
        if (clicked == nullptr)
            return AlertNoAnswer;
        if (clicked == defaultButton)
            return AlertDefaultReturn;
        if (clicked == alternateButton)
            return AlertAlternateReturn;
        if (clicked == otherButton)
            return AlertOtherReturn;
        return AlertNoAnswer;
    }
};

} // namespace

AlertPresenter &modalAlertPresenter()
{
    static MessageBoxAlertPresenter presenter;
    return presenter;
}

} // namespace keyhaven::platform
