/*
 * Implements the test application and the controller fixture. TestApplication records quits,
 * activations and shown preferences, and reports a pending termination signal as a quit.
 * ControllerFixture builds one Controller over its own temporary preferences, key session and
 * keychain, and records each pause the controller asks for instead of waiting. finish() ends the
 * controller the way the application does: will-terminate, release, closed preferences, deferred
 * calls run. It then waits until every ssh-agent started since construction has ended; the
 * destructor calls it as well.
 */
#include "ControllerFixture.h"

#include "platform/Application.h"
#include "platform/BundleInfo.h"
#include "platform/DeferredDelivery.h"
#include "platform/NotificationCenter.h"
#include "posix/TerminationPipe.h"
#include "session/SessionEnvironment.h"
#include "session/XdgAutostart.h"

#include <QDir>
#include <QWidget>

#include <unistd.h>

namespace keyhaven::test {

void TestApplication::quit(const void * /*sender*/)
{
    // Only the first quit posts will-terminate; later ones do nothing.
    if (m_quit)
        return;
    m_quit = true;
    platform::NotificationCenter::defaultCenter().postNotification(
        platform::ApplicationWillTerminateNotification, this);
    // Observers of will-terminate run first; anything queued for later is then dropped rather than
    // run.
    platform::DeferredQueue::mainQueue().discardAll();
}

bool TestApplication::isQuitRequested() const
{
    if (betweenSteps)
        betweenSteps();
    // A pending termination signal counts as a quit even when quit() was never called.
    return m_quit || posix::terminationSignalPending();
}

void TestApplication::showPreferences()
{
    m_prefs.makeKeyAndOrderFront();
}

bool TestApplication::preferencesShown() const
{
    return m_prefs.isWindowLoaded() && m_prefs.window()->isVisible();
}

ControllerFixture::ControllerFixture()
    : m_dir(QDir::tempPath() + QStringLiteral("/kh-XXXXXX")),
      m_defaults(m_dir.filePath(QStringLiteral("Keyhaven.conf"))),
      m_prefs(m_defaults, platform::BundleInfo(),
              m_dir.filePath(QStringLiteral("KeyhavenHelper.app")),
              std::make_unique<session::XdgAutostart>(m_dir.filePath(QStringLiteral("autostart"))),
              &m_keySession),
      m_agentsBefore(sessionProcesses("ssh-agent"))
{}

ControllerFixture::~ControllerFixture()
{
    finish();
}

app::Controller &
ControllerFixture::makeController(std::unique_ptr<session::SessionEnvironment> session,
                                  session::PresenceMonitor *presence)
{
    m_controller = std::make_unique<app::Controller>(app::Controller::Collaborators{
        .prefs = m_prefs,
        .application = application,
        .alerts = alerts,
        .session = std::move(session),
        .pause =
            [this](std::chrono::milliseconds duration) {
                // The duration is recorded and duringPause, when set, runs in place of the wait,
                // so tests proceed without delay.
                pauses << duration;
                if (duringPause)
                    duringPause();
            },
        .keySession = m_keySession,
        .keychain = m_keychain,
        .presence = presence,
    });
    return *m_controller;
}

void ControllerFixture::post(const QString &name)
{
    platform::NotificationCenter::defaultCenter().postNotification(name, this);
}

qint32 ControllerFixture::runningPid() const
{
    // -1 when there is no controller or it has no agent.
    return m_controller && m_controller->agent() ? m_controller->agent()->agentPID() : -1;
}

bool ControllerFixture::finish()
{
    if (m_controller) {
        // The controller gets will-terminate before it is destroyed, so it can stop its agent.
        m_controller->appWillTerminate({});
        m_controller.reset();
    }
    m_prefs.orderOut();
    runDeferredCalls();
    // Polls until no agent outside the baseline and the test's own children is left.
    return waitUntil([this] { return agentsStartedSince().isEmpty(); });
}

QList<pid_t> ControllerFixture::agentsStartedSince() const
{
    // Agents that are children of this process were started by the test itself and are excluded.
    const QList<pid_t> ours = childrenOf(::getpid(), "ssh-agent");
    QList<pid_t> agents = sessionProcesses("ssh-agent");
    agents.removeIf([&](pid_t pid) { return m_agentsBefore.contains(pid) || ours.contains(pid); });
    return agents;
}

} // namespace keyhaven::test
