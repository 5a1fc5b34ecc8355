#include "Sheets.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QWidget>

namespace keyhaven::platform {

namespace {

// Shows the panel as a sheet; `didEnd` gets 1 and the chosen path for OK, 0 and an empty path
// for Cancel, and the panel is deleted after it has run.
void runPanelSheet(QFileDialog *panel,
                   std::function<void(int returnCode, const QString &filename)> didEnd)
{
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

} // namespace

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
    runPanelSheet(panel, std::move(didEnd));
}

void beginOpenPanelSheet(QWidget *window, const QString &title, const QString &directory,
                         std::function<void(int returnCode, const QString &filename)> didEnd)
{
    auto *panel = new QFileDialog(window, title, directory);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setFileMode(QFileDialog::ExistingFile);
    // Key files are often hidden, or in a hidden folder.
    panel->setFilter(panel->filter() | QDir::Hidden);
    runPanelSheet(panel, std::move(didEnd));
}

} // namespace keyhaven::platform
