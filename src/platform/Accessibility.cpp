#include "Accessibility.h"

#include "LinkColor.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>

namespace keyhaven::platform {
namespace {

// Set on a label that shows an error.
const char *const ErrorProperty = "keyhavenError";
// Set on a label whose role follows ErrorProperty.
const char *const AlertCapableProperty = "keyhavenAlertCapable";

// A label as assistive technology sees it: static text, or an alert message while it shows an
// error. Its name is its text.
class MessageLabelAccessible : public QAccessibleWidget
{
public:
    explicit MessageLabelAccessible(QLabel *label)
        : QAccessibleWidget(label, QAccessible::StaticText)
    {}

    QAccessible::Role role() const override
    {
        return widget()->property(ErrorProperty).toBool() ? QAccessible::AlertMessage
                                                          : QAccessible::StaticText;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            const QString own = QAccessibleWidget::text(t);
            return own.isEmpty() ? static_cast<QLabel *>(widget())->text() : own;
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *messageLabelFactory(const QString &, QObject *object)
{
    auto *label = qobject_cast<QLabel *>(object);
    if (label == nullptr || !label->property(AlertCapableProperty).toBool())
        return nullptr;
    return new MessageLabelAccessible(label);
}

} // namespace

QColor readableErrorColor(const QPalette &palette)
{
    QPalette red = palette;
    red.setColor(QPalette::Active, QPalette::Link, QColor(0xda, 0x44, 0x53));
    return readableLinkColor(red);
}

void showAsError(QLabel *label, bool error)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(messageLabelFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Before the label's interface is first asked for, which the factory then makes.
    label->setProperty(AlertCapableProperty, true);
    label->setProperty(ErrorProperty, error);

    if (error) {
        QPalette palette = label->palette();
        const QColor red = readableErrorColor(palette);
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            palette.setColor(group, QPalette::WindowText, red);
        label->setPalette(palette);
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    } else {
        // What the window gives it.
        label->setPalette(QPalette());
        label->setFont(QFont());
    }

    if (error) {
        // A screen reader speaks an alert as it appears.
        QAccessibleEvent shown(label, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shown);
        QAccessibleEvent alert(label, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

} // namespace keyhaven::platform
