#pragma once

namespace keyhaven::prefs {
class PrefController;
}

namespace keyhaven::app {

// What the controller asks of the application it runs in.
class ApplicationActions
{
public:
    virtual ~ApplicationActions() = default;

    // Brings the application's windows to the front, before other applications'.
    virtual void activate() = 0;
    // Asks the application to quit; its will-terminate notification follows.
    virtual void quit(const void *sender) = 0;
    // A quit has been asked for, or a termination signal waits to be handed on: work that holds
    // the main thread stops early instead of delaying the quit.
    virtual bool isQuitRequested() const = 0;
    // Shows the preferences window in front of the others, as the key window.
    virtual void showPreferences() = 0;
};

// The application object that the main routine makes (reached when it is asked for, since the
// controller is made before it), and the preferences window of `prefs`.
class SharedApplicationActions final : public ApplicationActions
{
public:
    explicit SharedApplicationActions(prefs::PrefController &prefs) : m_prefs(prefs) {}

    void activate() override;
    void quit(const void *sender) override;
    bool isQuitRequested() const override;
    void showPreferences() override;

private:
    prefs::PrefController &m_prefs;
};

} // namespace keyhaven::app
