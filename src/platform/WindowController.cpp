#include "WindowController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QFileDialog>
#include <QFont>
#include <QFontDatabase>
#include <QVariant>
#include <QWidget>

namespace keyhaven::platform {

WindowController::WindowController(QObject *parent) : QObject(parent) {}

WindowController::~WindowController() = default;

QWidget *WindowController::window()
{
    if (m_window == nullptr) {
        m_window = loadWindow();
        windowDidLoad();
    }
    return m_window.get();
}

void WindowController::makeKeyAndOrderFront()
{
    QWidget *shown = window();
    if (shown == nullptr)
        return;
    if (shown->isMinimized())
        shown->showNormal();
    else
        shown->show();
    shown->raise();
    shown->activateWindow();
}

void WindowController::orderOut()
{
    if (m_window != nullptr)
        m_window->hide();
}

void assignButtonTags(QButtonGroup *group)
{
    const QList<QAbstractButton *> buttons = group->buttons();
    for (QAbstractButton *button : buttons) {
        const QVariant tag = button->property("tag");
        if (tag.isValid())
            group->setId(button, tag.toInt());
    }
}

void beginSheet(QDialog *sheet, QWidget *window)
{
    if (sheet->parentWidget() != window)
        sheet->setParent(window, sheet->windowFlags() | Qt::Dialog);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void endSheet(QDialog *sheet)
{
    if (sheet->isVisible())
        sheet->done(QDialog::Rejected);
}

void beginSavePanelSheet(QWidget *window, const QString &title,
                         std::function<void(int returnCode, const QString &filename)> didEnd)
{
    auto *panel = new QFileDialog(window, title);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setDefaultSuffix(QString());
    panel->setWindowModality(Qt::WindowModal);
    QObject::connect(panel, &QDialog::finished, panel,
                     [panel, didEnd = std::move(didEnd)](int result) {
                         const bool ok = result == QDialog::Accepted;
                         const QString filename = ok ? panel->selectedFiles().value(0) : QString();
                         panel->deleteLater();
                         if (didEnd)
                             didEnd(ok ? 1 : 0, filename);
                     });
    panel->open();
}

void beginOpenPanelSheet(QWidget *window, const QString &title, const QString &directory,
                         std::function<void(int returnCode, const QString &filename)> didEnd)
{
    auto *panel = new QFileDialog(window, title, directory);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setFileMode(QFileDialog::ExistingFile);
    // Key files are often hidden, or in a hidden folder.
    panel->setFilter(panel->filter() | QDir::Hidden);
    panel->setWindowModality(Qt::WindowModal);
    QObject::connect(panel, &QDialog::finished, panel,
                     [panel, didEnd = std::move(didEnd)](int result) {
                         const bool ok = result == QDialog::Accepted;
                         const QString filename = ok ? panel->selectedFiles().value(0) : QString();
                         panel->deleteLater();
                         if (didEnd)
                             didEnd(ok ? 1 : 0, filename);
                     });
    panel->open();
}

QFont smallSystemFont()
{
    const QFont general = QApplication::font();
    QFont small = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    // Desktops without a small-print setting report the general font, or a tiny one.
    if (general.pointSizeF() > 0 &&
        (small.pointSizeF() <= 0 || small.pointSizeF() >= general.pointSizeF() ||
         small.pointSizeF() < general.pointSizeF() * 0.7)) {
        small = general;
        small.setPointSizeF(general.pointSizeF() * 0.85);
    }
    return small;
}

} // namespace keyhaven::platform
