#include "Application.h"

#include "DeferredDelivery.h"
#include "ExitHook.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "SessionBus.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QPointer>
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
    return m_terminating || terminationSignalPending();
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

int applicationMain(int argc, char **argv, const ScriptingDefinition &scripting)
{
    // Without any display (an ssh login, a headless session) the agent is still wanted, and a
    // second start must still reach the running instance: Qt would abort at start-up.
    const bool headless = qEnvironmentVariableIsEmpty("DISPLAY") &&
                          qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
                          qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    if (headless)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qtApplication(argc, argv);
    if (headless)
        logLine(QStringLiteral("No display: Keyhaven runs without windows or alerts"));
    QApplication::setApplicationName(QStringLiteral("Keyhaven"));
    QApplication::setOrganizationName(QStringLiteral("Keyhaven"));
    QApplication::setDesktopFileName(QStringLiteral("keyhaven"));
    // Keyhaven has no main window: closing the last alert must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    Application application;
    SessionBusService busService(scripting.configure);
    if (busService.claim() == SessionBusService::Claim::TakenBy) {
        // Another Keyhaven runs this session's agent: show its preferences instead.
        return SessionBusService::sendConfigureRequest() ? 0 : 1;
    }

    TerminationSignalWatcher signalWatcher(
        [&application](int /*signal*/) { application.terminate(nullptr); });
    terminateApplicationAtExit();
    application.scheduleDidFinishLaunching();
    const int status = QApplication::exec();
    // However the loop ended, the agent is stopped before the process exits.
    application.terminate(nullptr);
    return status;
}

} // namespace keyhaven::platform
