#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QButtonGroup;
class QDialog;
class QFont;
class QWidget;

namespace keyhaven::platform {

// Owns one window that is built from its interface the first time it is asked for: window()
// calls loadWindow(), then windowDidLoad() once. Nothing is created before that.
class WindowController : public QObject
{
    Q_OBJECT

public:
    explicit WindowController(QObject *parent = nullptr);
    ~WindowController() override;

    QWidget *window();
    bool isWindowLoaded() const { return m_window != nullptr; }

    // Shows the window in front of the others and gives it the keyboard focus.
    void makeKeyAndOrderFront();
    // Hides the window.
    void orderOut();

protected:
    // Builds the window from its interface file and connects the controller to its controls.
    virtual std::unique_ptr<QWidget> loadWindow() = 0;
    virtual void windowDidLoad() {}

private:
    std::unique_ptr<QWidget> m_window;
};

// Gives each button of the group the id named by its "tag" property (set in the interface
// file), so that the group's checkedId() is the tag of the selected button.
void assignButtonTags(QButtonGroup *group);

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

// The font the desktop uses for small print.
QFont smallSystemFont();

} // namespace keyhaven::platform
