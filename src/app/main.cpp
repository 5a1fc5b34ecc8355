#include "app/Controller.h"
#include "platform/Alerts.h"
#include "platform/Application.h"
#include "platform/SessionEnvironment.h"
#include "prefs/ConfigureScriptCommand.h"

int main(int argc, char **argv)
{
    // The controller observes launch and termination, so it exists before the main routine
    // runs; it lives until the process ends.
    static auto *controller =
        new keyhaven::app::Controller(keyhaven::platform::modalAlertPresenter(),
                                      std::make_unique<keyhaven::platform::SessionEnvironment>());
    (void)controller;
    return keyhaven::platform::applicationMain(
        argc, argv, keyhaven::platform::ScriptingDefinition{.configure = [] {
            keyhaven::prefs::ConfigureScriptCommand().performDefaultImplementation();
        }});
}
