#include "app/ApplicationActions.h"
#include "app/Controller.h"
#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/SessionEnvironment.h"
#include "prefs/ConfigureScriptCommand.h"
#include "prefs/PrefController.h"

int main(int argc, char **argv)
{
    using namespace keyhaven;
    prefs::PrefController &prefs = prefs::PrefController::sharedPrefController();
    static app::SharedApplicationActions application(prefs);
    // The controller observes launch and termination, so it exists before the main routine
    // runs; it lives until the process ends.
    static auto *controller = new app::Controller({
        .prefs = prefs,
        .application = application,
        .alerts = platform::modalAlertPresenter(),
        .session = std::make_unique<platform::SessionEnvironment>(),
        .pause = app::holdThread,
    });
    (void)controller;
    return platform::applicationMain(
        argc, argv, platform::ScriptingDefinition{.configure = [] {
            prefs::ConfigureScriptCommand().performDefaultImplementation();
        }});
}
