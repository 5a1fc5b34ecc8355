#pragma once

#include <QString>

class QWidget;

namespace keyhaven::platform {

inline const QString ApplicationDidFinishLaunchingNotification =
    QStringLiteral("ApplicationDidFinishLaunchingNotification");
inline const QString ApplicationWillTerminateNotification =
    QStringLiteral("ApplicationWillTerminateNotification");

class TerminationSignalWatcher;

// The application object: launch and termination, activation, the modal window.
// One exists while the application runs (tests make their own); shared() gives it.
class Application
{
public:
    Application();
    ~Application();
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    static Application *shared();

    // Posts will-terminate once (its observers stop what must not outlive the process), drops
    // every deferred call and ends the event loops. Later calls do nothing.
    void terminate(const void *sender);
    bool isTerminating() const { return m_terminating; }
    // Terminating, or a termination signal has arrived and waits for the event loop.
    bool isTerminationRequested() const;

    // Brings the application's windows to the front.
    void activateIgnoringOtherApps(bool flag);

    // The application-modal window that is up, or null.
    QWidget *modalWindow() const;

    // Posts did-finish-launching once the event loop runs, unless termination came first.
    void scheduleDidFinishLaunching();

    // No display could be opened: no window can be seen, and alerts only go to the log.
    bool isHeadless() const { return m_headless; }
    void setHeadless(bool headless) { m_headless = headless; }

private:
    bool m_terminating = false;
    bool m_launched = false;
    bool m_headless = false;
};

} // namespace keyhaven::platform
