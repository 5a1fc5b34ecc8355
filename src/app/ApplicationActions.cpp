/*
 * Forwards activation, quit and the quit check to the shared platform application, looked up anew
 * on each call and skipped when none exists yet, and shows the preferences window through the held
 * controller.
 */
#include "ApplicationActions.h"

#include "platform/Application.h"
#include "prefs/PrefController.h"

namespace keyhaven::app {

void SharedApplicationActions::activate()
{
    if (platform::Application *application = platform::Application::shared())
        application->activateIgnoringOtherApps(true);
}

void SharedApplicationActions::quit(const void *sender)
{
    if (platform::Application *application = platform::Application::shared())
        application->terminate(sender);
}

bool SharedApplicationActions::isQuitRequested() const
{
    const platform::Application *application = platform::Application::shared();
    // No application object yet means no quit can have been asked for.
    return application != nullptr && application->isTerminationRequested();
}

void SharedApplicationActions::showPreferences()
{
    m_prefs.makeKeyAndOrderFront();
}

} // namespace keyhaven::app
