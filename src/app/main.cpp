#include "app/Controller.h"
#include "keychain/KeychainPrefetch.h"
#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/SessionBus.h"
#include "platform/SessionEnvironment.h"
#include "prefs/ConfigureScriptCommand.h"

int main(int argc, char **argv)
{
    using namespace keyhaven;
    // A plain start (the session's autostart) reads the keyring while Qt starts; the agent's
    // first start takes what was read, where it would search the keyring.
    if (argc == 1)
        keychain::KeychainPrefetch::begin("ssh-agent", platform::bus::ServiceName.toUtf8());

    // The controller observes launch and termination, so it exists before the main routine
    // runs; it lives until the process ends.
    static auto *controller = new app::Controller(platform::modalAlertPresenter(),
                                                  std::make_unique<platform::SessionEnvironment>());
    // Observers run in the order they were added: this one after the controller's first start,
    // which leaves no read for a later one.
    platform::NotificationCenter::defaultCenter().addObserver(
        &controller, [](const platform::Notification &) { keychain::KeychainPrefetch::discard(); },
        platform::ApplicationDidFinishLaunchingNotification);

    return platform::applicationMain(
        argc, argv, platform::ScriptingDefinition{.configure = [] {
            prefs::ConfigureScriptCommand().performDefaultImplementation();
        }});
}
