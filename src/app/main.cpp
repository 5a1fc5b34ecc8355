#include "app/ApplicationActions.h"
#include "app/CommandLine.h"
#include "app/Controller.h"
#include "app/FirstRun.h"
#include "app/KeyCommands.h"
#include "app/KeyRequests.h"
#include "keychain/KeychainReadAhead.h"
#include "keys/Background.h"
#include "keys/KeyInventory.h"
#include "keys/KeySession.h"
#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "posix/StandardStreams.h"
#include "prefs/ConfigureScriptCommand.h"
#include "prefs/PrefController.h"
#include "session/ApplicationMain.h"
#include "session/PresenceMonitor.h"
#include "session/SessionBus.h"
#include "session/SessionEnvironment.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
}

} // namespace

int main(int argc, char **argv)
{
    using namespace keyhaven;
    using app::CommandLine;
    // Before anything opens a file, which would otherwise take a missing stream's place.
    const posix::ClosedStandardStreams closed = posix::reopenClosedStandardStreams();
    // Read before anything else is made: --help and --version touch no bus, agent or file.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = app::parseCommandLine(arguments);
    switch (line.action) {
    case CommandLine::Action::Help: {
        // In the user's language: its translation is read from the bundle's folder.
        const QCoreApplication words(argc, argv);
        app::translateCommandLine();
        print(stdout, app::helpText());
        return app::ExitSuccess;
    }
    case CommandLine::Action::Version:
        print(stdout, app::versionText());
        return app::ExitSuccess;
    case CommandLine::Action::Usage: {
        const QCoreApplication words(argc, argv);
        app::translateCommandLine();
        print(stderr, QStringLiteral("keyhaven: %1\n").arg(app::parseCommandLine(arguments).error) +
                          app::usageText());
        return app::ExitUsage;
    }
    case CommandLine::Action::AddKey:
    case CommandLine::Action::ForgetKey:
    case CommandLine::Action::ListKeys:
    case CommandLine::Action::KeyPolicy:
        return app::runKeyCommand(argc, argv, line, closed.input);
    case CommandLine::Action::Run:
    case CommandLine::Action::Preferences:
        break;
    }
    // Only a run of Keyhaven itself has preferences, an application and a controller.
    keys::KeySession &keySession = keys::KeySession::shared();
    prefs::PrefController &prefs = prefs::PrefController::sharedPrefController();
    static app::SharedApplicationActions application(prefs);
    // Its thread starts with each start of the agent, once the event loop runs: by then the
    // application has settled the process's environment (Qt's platform variables), which that
    // thread reads through GLib.
    static keychain::KeychainReadAhead keychain;
    // Listens from the launch on, before the controller's first start: a lock during the first
    // loading stops it too.
    static auto *presence = new session::PresenceMonitor(session::PresenceMonitor::sessionBus(),
                                                         session::PresenceMonitor::systemBus());
    platform::NotificationCenter::defaultCenter().addObserver(
        presence, [](const platform::Notification &) { presence->start(); },
        platform::ApplicationDidFinishLaunchingNotification);
    // The controller observes launch and termination, so it exists before the main routine
    // runs; it lives until the process ends.
    [[maybe_unused]] static auto *controller = new app::Controller({
        .prefs = prefs,
        .application = application,
        .alerts = platform::modalAlertPresenter(),
        .session = std::make_unique<session::SessionEnvironment>(),
        .pause = app::holdThread,
        .keySession = keySession,
        .keychain = keychain,
        .presence = presence,
    });
    // A first start with keys that nothing would load shows where to put that right, once the
    // agent runs.
    static auto *firstRun = new app::FirstRun(prefs, platform::UserDefaults::standard(),
                                              keys::KeyInventory::userSshFolder());
    platform::NotificationCenter::defaultCenter().addObserver(
        firstRun, [](const platform::Notification &) { firstRun->check(); },
        platform::ApplicationDidFinishLaunchingNotification);
    static auto *keyRequests = new app::KeyRequests(keySession, platform::UserDefaults::standard());
    // The process may end without Qt's teardown, which would give a keys job under way its moment.
    platform::NotificationCenter::defaultCenter().addObserver(
        keyRequests, [](const platform::Notification &) { keys::waitBrieflyForBackgroundJobs(); },
        platform::ApplicationWillTerminateNotification);
    return session::applicationMain(
        argc, argv,
        session::ScriptingDefinition{
            .configure = [] { prefs::ConfigureScriptCommand().performDefaultImplementation(); },
            .keys = keyRequests->handlers(),
            .configureAtLaunch = line.action == CommandLine::Action::Preferences,
        });
}
