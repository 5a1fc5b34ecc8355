#pragma once

// A Controller as the application has it, for the tests of the controller: its own preferences,
// its own application, alerts answered from a script, and the real ssh-agent.

#include "TestSupport.h"
#include "app/ApplicationActions.h"
#include "app/Controller.h"
#include "keys/KeySession.h"
#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"
#include "session/SessionEnvironment.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <sys/types.h>

namespace keyhaven::test {

// The application around a controller under test. A quit posts will-terminate and drops the
// deferred calls, as the application's own does, but ends no event loop; a termination signal
// that waits to be handed on counts as a quit asked for, as it does there.
class TestApplication : public app::ApplicationActions
{
public:
    explicit TestApplication(prefs::PrefController &prefs) : m_prefs(prefs) {}

    void activate() override { ++activations; }
    void quit(const void *sender) override;
    bool isQuitRequested() const override;
    void showPreferences() override;

    bool hasQuit() const { return m_quit; }
    bool preferencesShown() const;
    int activations = 0;
    // Runs each time the controller asks whether a quit was asked for, as it does between the
    // steps of a start (and between the keys it loads).
    std::function<void()> betweenSteps;

private:
    prefs::PrefController &m_prefs;
    bool m_quit = false;
};

// One controller over preferences of its own (an INI file and an autostart folder in a temporary
// folder), a key session of its own, the test application above, alerts answered from a script and
// a recorded pause in place of the socket-path check's wait.
class ControllerFixture
{
    // First: the members below are made with them.
    QTemporaryDir m_dir;
    platform::UserDefaults m_defaults;
    keys::KeySession m_keySession;
    prefs::PrefController m_prefs;

public:
    ControllerFixture();
    // Finishes, if the test has not.
    ~ControllerFixture();
    ControllerFixture(const ControllerFixture &) = delete;
    ControllerFixture &operator=(const ControllerFixture &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    // A path in the fixture's folder, short enough for a socket address.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    prefs::PrefController &prefs() { return m_prefs; }
    // What the controller tells the Keys page: its agent and the keys it could not load.
    keys::KeySession &keySession() { return m_keySession; }
    // Makes the controller, which registers its observations; `session`, when given, is where it
    // publishes its agents; `presence`, when given, tells it of locks.
    app::Controller &makeController(std::unique_ptr<session::SessionEnvironment> session = {},
                                    session::PresenceMonitor *presence = nullptr);
    app::Controller &controller() { return *m_controller; }
    // Posts a notification, with the fixture as its sender.
    void post(const QString &name);
    // The running agent's process id, or -1.
    qint32 runningPid() const;

    // Quits as the application does at its end (will-terminate), lets the controller go and runs
    // what was queued. True once every agent that Keyhaven started since the fixture was made has
    // ended.
    bool finish();

    ScriptedAlertPresenter alerts;
    TestApplication application{m_prefs};
    // Each pause the controller asked for, in order; `duringPause` runs in place of the wait.
    QList<std::chrono::milliseconds> pauses;
    std::function<void()> duringPause;

private:
    // The ssh-agent daemons of the session that were not there when the fixture was made, and
    // that the test did not start itself as its own children.
    QList<pid_t> agentsStartedSince() const;

    QList<pid_t> m_agentsBefore;
    keychain::KeychainReadAhead m_keychain; // outlives the controller
    std::unique_ptr<app::Controller> m_controller;
};

} // namespace keyhaven::test
