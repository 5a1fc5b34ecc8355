#pragma once

#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace keyhaven::platform {

// Runs `sheet` as a sheet on `window`: window-modal, shown at once; the call returns at once.
void beginSheet(QDialog *sheet, QWidget *window);
// Takes a sheet down again.
void endSheet(QDialog *sheet);

// Asks for a path to save at, as a sheet on `window`: any name is accepted and no suffix is
// added. `didEnd` gets 1 and the chosen full path for OK, 0 and an empty path for Cancel.
// The panel is a child of `window` while it is up, and is deleted after `didEnd` has run.
void beginSavePanelSheet(QWidget *window, const QString &title,
                         std::function<void(int returnCode, const QString &filename)> didEnd);

// Asks for an existing file to open, as a sheet on `window`, starting in `directory`, where
// hidden files are shown too. `didEnd` gets 1 and the chosen full path for OK, 0 and an empty
// path for Cancel. The panel is a child of `window` while it is up, and is deleted after
// `didEnd` has run.
void beginOpenPanelSheet(QWidget *window, const QString &title, const QString &directory,
                         std::function<void(int returnCode, const QString &filename)> didEnd);

} // namespace keyhaven::platform
