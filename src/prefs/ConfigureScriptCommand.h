#pragma once

namespace keyhaven::prefs {

class PrefController;

// The configure request that another program sends on the session bus: shows the preferences
// window, unless an alert is up.
class ConfigureScriptCommand
{
public:
    // Acts on the shared preferences controller.
    ConfigureScriptCommand() = default;
    explicit ConfigureScriptCommand(PrefController &prefs) : m_prefs(&prefs) {}

    // Runs when the request arrives; returns at once, without waiting on the window.
    void performDefaultImplementation();

private:
    PrefController *m_prefs = nullptr; // not owned; null: the shared one
};

} // namespace keyhaven::prefs
