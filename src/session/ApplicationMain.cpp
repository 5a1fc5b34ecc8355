#include "ApplicationMain.h"

#include "BusLoss.h"
#include "SessionBus.h"
#include "platform/Application.h"
#include "platform/BundlePath.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/TerminationSignals.h"
#include "platform/Translations.h"
#include "platform/UserDefaults.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define KEYHAVEN_LEAK_CHECK 1
#else
#define KEYHAVEN_LEAK_CHECK 0
#endif

namespace keyhaven::session {

using namespace platform;

namespace {

// Platform plugins that show nothing: with them Keyhaven has no display.
bool isWindowlessPlatform(QByteArrayView name)
{
    return name == "offscreen" || name == "minimal";
}

// The platform plugins to try, in order: the user's own QT_QPA_PLATFORM, or else Qt's own choice
// (Wayland in a Wayland session, X11 where DISPLAY names a server), each only where a display is
// named; then offscreen. A display that cannot be opened makes Qt give up on its plugin and take
// the next one, where a single plugin that fails would abort the process with no agent started.
QByteArray platformPlugins(QByteArray plugins)
{
    if (plugins.isEmpty()) {
        QByteArrayList names;
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
            qgetenv("XDG_SESSION_TYPE") == "wayland")
            names << "wayland";
        if (!qEnvironmentVariableIsEmpty("DISPLAY"))
            names << "xcb";
        plugins = names.join(';');
    }
    // Each entry is a name, possibly followed by ":" and the plugin's arguments.
    for (const QByteArray &entry : plugins.split(';')) {
        if (isWindowlessPlatform(entry.split(':').constFirst().trimmed().toLower()))
            return plugins;
    }
    return plugins.isEmpty() ? QByteArray("offscreen") : plugins + ";offscreen";
}

// Ends the process once it has terminated: the agent is stopped, the environment file deleted,
// the session's environment delivered and the guards told (will-terminate). The one way a run of
// Keyhaven ends, in every build. Qt's teardown would only add tens of milliseconds to the quit
// (Qt 6.4 loads fontconfig there just to release it); the bus and the display let go of this
// process's name and windows as its connections close. Every other end (a signal that is not
// caught, a crash, Qt giving up on a display that has gone) is the guards' to clean up after.
[[noreturn]] void exitAfterTermination(int status)
{
    UserDefaults::standard().synchronize();
    std::fflush(nullptr);
#if KEYHAVEN_LEAK_CHECK
    // The exit below runs no exit handlers: LeakSanitizer looks now, with all that the process
    // still holds reachable.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

} // namespace

int applicationMain(int argc, char **argv, const ScriptingDefinition &scripting)
{
    // First, so that Qt's own messages while it opens a display carry their priority too.
    installLogMessageHandler();
    // Without a display (an ssh login, a server, a display that is gone) the agent is still
    // wanted, and a second start must still reach the running instance.
    const bool userPlatforms = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    const QByteArray userPlugins = qgetenv("QT_QPA_PLATFORM");
    qputenv("QT_QPA_PLATFORM", platformPlugins(userPlugins));
    QApplication qtApplication(argc, argv);
    // Programs started from here (the agent, and what it runs) make their own choice.
    if (userPlatforms)
        qputenv("QT_QPA_PLATFORM", userPlugins);
    else
        qunsetenv("QT_QPA_PLATFORM");
    // Every text in the user's language, where Keyhaven has it.
    installTranslations(QLocale::system(), translationFolders(mainBundlePath()));
    Application application;
    application.setHeadless(isWindowlessPlatform(QGuiApplication::platformName().toLatin1()));
    QApplication::setApplicationName(QStringLiteral("Keyhaven"));
    QApplication::setOrganizationName(QStringLiteral("Keyhaven"));
    // The menu entry and the Wayland app id follow the application id.
    QApplication::setDesktopFileName(QStringLiteral("org.keyhaven.Keyhaven"));
    // Keyhaven has no main window: closing the last alert must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    SessionBusService busService([&application, configure = scripting.configure] {
        if (application.isHeadless()) {
            logWarning(QStringLiteral("No display: the preferences window cannot be shown"));
            return;
        }
        if (configure)
            configure();
    });
    busService.setKeyRequests(scripting.keys);
    if (busService.claim() == SessionBusService::Claim::TakenBy) {
        // Another Keyhaven runs this session's agent: it shows its preferences once it is free.
        return SessionBusService::sendConfigureRequest() ? 0 : 1;
    }
    if (application.isHeadless())
        logLine(QStringLiteral("No display: Keyhaven runs without windows, and its alerts go to "
                               "the log and answer themselves"));

    TerminationSignalWatcher signalWatcher(
        [&application](int /*signal*/) { application.terminate(nullptr); });
    // As GLib applications do: the session that the bus was is over (a log-out that ends
    // dbus-run-session, a bus daemon that crashed). Without a bus from the start, Keyhaven runs on.
    const BusLoss busLoss([&application] {
        logWarning(QStringLiteral("The session bus has gone: Keyhaven quits"));
        application.terminate(nullptr);
    });
    if (scripting.configureAtLaunch) {
        // Registered after the observers of main: the window comes once the agent has started.
        NotificationCenter::defaultCenter().addObserver(
            &busService, [&busService](const Notification &) { busService.configure(); },
            ApplicationDidFinishLaunchingNotification);
    }
    application.scheduleDidFinishLaunching();
    const int status = QApplication::exec();
    // However the loop ended, the agent is stopped before the process exits.
    application.terminate(nullptr);
    NotificationCenter::defaultCenter().removeObserver(&busService);
    exitAfterTermination(status);
}

} // namespace keyhaven::session
