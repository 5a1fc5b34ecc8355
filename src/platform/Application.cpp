#include "Application.h"

#include "DeferredDelivery.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "posix/TerminationPipe.h"

#include <QApplication>
#include <QWidget>

namespace keyhaven::platform {
namespace {
Application *s_shared = nullptr;
}

Application::Application()
{
    if (s_shared == nullptr)
        s_shared = this;
}

Application::~Application()
{
    if (s_shared == this)
        s_shared = nullptr;
}

Application *Application::shared()
{
    return s_shared;
}

void Application::terminate(const void * /*sender*/)
{
    if (m_terminating)
        return;
    m_terminating = true;
    NotificationCenter::defaultCenter().postNotification(ApplicationWillTerminateNotification,
                                                         this);
    // Nothing queued, before or during the will-terminate handling, runs any more.
    DeferredQueue::mainQueue().discardAll();
    // Ends the top-level loop and any nested one (an alert that is up answers "no answer").
    QCoreApplication::exit(0);
}

bool Application::isTerminationRequested() const
{
    return m_terminating || posix::terminationSignalPending();
}

void Application::activateIgnoringOtherApps(bool /*flag*/)
{
    // X11 and Wayland let an application raise and activate its own windows, nothing more.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}

QWidget *Application::modalWindow() const
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr)
        return nullptr;
    QWidget *modal = QApplication::activeModalWidget();
    if (modal != nullptr && modal->windowModality() == Qt::ApplicationModal)
        return modal;
    return nullptr;
}

void Application::scheduleDidFinishLaunching()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this] {
            if (m_terminating || m_launched)
                return;
            m_launched = true;
            NotificationCenter::defaultCenter().postNotification(
                ApplicationDidFinishLaunchingNotification, this);
        },
        Qt::QueuedConnection);
}

} // namespace keyhaven::platform
