#pragma once

#include <QObject>

#include <memory>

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

} // namespace keyhaven::platform
