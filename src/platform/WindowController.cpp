/*
 * Creates its window lazily on first access, then shows or hides it. makeKeyAndOrderFront creates
 * the window if needed, while orderOut never does.
 */
#include "WindowController.h"

#include <QWidget>

namespace keyhaven::platform {

WindowController::WindowController(QObject *parent) : QObject(parent) {}

WindowController::~WindowController() = default;

QWidget *WindowController::window()
{
    // windowDidLoad runs right after every load, even one that returns null, and the next call
    // then tries to load again.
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

} // namespace keyhaven::platform
