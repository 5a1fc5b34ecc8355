#include "Sheets.h"

#include <QDialog>
#include <QFileDialog>
#include <QWidget>

namespace keyhaven::platform {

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

} // namespace keyhaven::platform
