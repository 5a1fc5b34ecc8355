#include "ConfigureScriptCommand.h"

#include "PrefController.h"

#include "platform/Application.h"

namespace keyhaven::prefs {

void ConfigureScriptCommand::performDefaultImplementation()
{
    platform::Application *app = platform::Application::shared();
    // The request waits for nobody: while an alert asks its question, it is dropped.
    if (app != nullptr && app->modalWindow() != nullptr)
        return;
    PrefController &prefs = m_prefs != nullptr ? *m_prefs : PrefController::sharedPrefController();
    if (app != nullptr)
        app->activateIgnoringOtherApps(true);
    prefs.makeKeyAndOrderFront();
}

} // namespace keyhaven::prefs
