#include "Controller.h"

#include "agent/AgentRequests.h"
#include "keys/KeySession.h"
#include "platform/Application.h"
#include "platform/DeferredDelivery.h"
#include "platform/Log.h"
#include "prefs/PrefController.h"
#include "session/PresenceMonitor.h"
#include "session/SessionEnvironment.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <thread>

namespace keyhaven::app {

using platform::Notification;
using platform::NotificationCenter;

namespace {

// How long the agent may take to answer at a lock. It answers at once unless it is asking the
// user to confirm a key's use, which the asking program ends at the lock.
constexpr std::chrono::milliseconds LockRequestLimit{2000};
// The keyring service whose items hold the keys' passphrases.
constexpr char KeychainService[] = "ssh-agent";

} // namespace

void holdThread(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

Controller::Controller(Collaborators collaborators)
    : m_prefs(collaborators.prefs), m_application(collaborators.application),
      m_alerts(collaborators.alerts), m_session(std::move(collaborators.session)),
      m_pause(std::move(collaborators.pause)), m_keySession(collaborators.keySession),
      m_keychain(collaborators.keychain), m_presence(collaborators.presence)
{
    registerObservers();
    // What the session is given, the guards give back should this process end without a quit.
    if (m_session) {
        using session::SessionEnvironment;
        QObject::connect(m_session.get(), &SessionEnvironment::published, &m_guard,
                         &session::AgentGuard::sessionPublished);
        QObject::connect(m_session.get(), &SessionEnvironment::managerTookPublished, &m_guard,
                         &session::AgentGuard::sessionManagerTook);
        QObject::connect(m_session.get(), &SessionEnvironment::withdrawn, &m_guard,
                         &session::AgentGuard::sessionWithdrawn);
    }
    if (m_presence) {
        // Directly: a sleep waits for the keys to go until this has returned.
        QObject::connect(m_presence, &session::PresenceMonitor::lockedChanged, &m_presenceContext,
                         [this](bool locked) { presenceDidChange(locked); });
    }
}

Controller::~Controller()
{
    NotificationCenter::defaultCenter().removeObserver(this);
}

void Controller::registerObservers()
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    const std::pair<QString, void (Controller::*)(const Notification &)> observations[] = {
        {platform::ApplicationDidFinishLaunchingNotification, &Controller::appDidLaunch},
        {platform::ApplicationWillTerminateNotification, &Controller::appWillTerminate},
        {prefs::SocketPathChangedNotification, &Controller::socketPathDidChange},
        {prefs::AgentEnvFileChangedNotification, &Controller::agentEnvFileDidChange},
        {prefs::AgentRestartRequestNotification, &Controller::agentRestartRequest},
        {prefs::SavePreferencesNotification, &Controller::preferencesSaved},
        {prefs::SessionAgentChangedNotification, &Controller::sessionAgentDidChange},
    };
    for (const auto &observation : observations) {
        const auto handler = observation.second;
        center.addObserver(
            this, [this, handler](const Notification &n) { (this->*handler)(n); },
            observation.first);
    }
}

void Controller::startAgent(platform::ErrorDelegate *agentDelegate)
{
    // Told to whoever asks the running Keyhaven for something meanwhile.
    const keys::KeySession::ActivityScope starting(m_keySession,
                                                   keys::KeySession::Activity::StartingAgent);
    const std::optional<QString> socketPath = m_prefs.explicitSocketPath();
    // A quit asked for while a start holds the main thread: the start stops early, and the quit
    // then stops what it had started.
    if (!checkExplicitSocketPath(socketPath) || m_application.isQuitRequested())
        return;

    // The keyring is read while the agent is launched; it asks the user nothing before the
    // search below takes the read.
    m_keychain.begin(KeychainService);
    m_guard.start();
    m_agent = std::make_unique<agent::SSHAgent>(socketPath,
                                                agentDelegate != nullptr ? agentDelegate : this);
    m_agent->setAskPassProgram(askPassProgram());
    // The guards know of the launch before it begins, and of its program once that exists: an
    // end of this process at any moment of it leaves no agent behind.
    m_guard.announceLaunch(socketPath);
    m_agent->setProgramSetup(m_guard.launchReporter());
    if (!m_agent->launch()) {
        m_guard.launchFailed();
        m_keychain.finish();
        m_agent->shutdown();
        m_agent.reset();
        return;
    }
    m_guard.watchAgent(m_agent->agentProcess(), *m_agent->authSocket(), !socketPath);
    m_agentWatch.watch(m_agent->agentProcess());
    // A quit that came during the launch: no keyring search, whose unlock prompt could hold the
    // quit up. The quit stops the agent.
    if (m_application.isQuitRequested()) {
        m_keychain.finish();
        return;
    }

    loadKeychainKeys();
    m_keySession.setAgentSocket(m_agent->authSocket(), m_agent->agentPID());

    if (m_envFile)
        m_envFile->updateForAgent(m_agent.get());
    publishToSession();
}

Controller::KeyLoadCount Controller::loadKeychainKeys()
{
    KeyLoadCount count;
    m_keySession.clearLoadErrors();
    keys::KeySession::ActivityScope loading(m_keySession,
                                            keys::KeySession::Activity::ReadingKeyring);
    const bool stoppable = lockRemovesKeys();
    // A lock that comes while the keys load stops every ssh-add at once.
    m_agent->setInterruption(stoppable ? &m_presence->lockFlag() : nullptr);
    const auto locked = [&] { return stoppable && m_presence->isLocked(); };
    const auto keychain =
        keychain::KeychainHandler::create(QString::fromLatin1(KeychainService), this, m_keychain);
    if (keychain)
        loading.change(keys::KeySession::Activity::LoadingKeys);
    if (keychain && !m_application.isQuitRequested() && !locked()) {
        // Copies that share the keychain's passphrases: gone before the keychain, which then
        // wipes them.
        QList<agent::KeyToAdd> keys;
        auto accounts = keychain->accountEnumerator();
        while (const std::optional<QString> account = accounts.nextObject()) {
            keys.append({*account, keychain->passphraseForAccount(*account).value_or(QString()),
                         m_prefs.keyLimits(*account).addOptions()});
        }
        // Several at once, into the agent in the keychain's order; a failed key has reported
        // itself, and the others are still tried.
        const std::vector<agent::KeyAddResult> results = m_agent->addKeys(keys);
        for (qsizetype i = 0; i < keys.size(); ++i) {
            const agent::KeyAddResult &result = results[std::size_t(i)];
            // Not reached, or stopped by the lock: not a failure of the key.
            if (!result.tried || (!result.added && locked()))
                break;
            ++count.tried;
            count.added += result.added ? 1 : 0;
            // What the user was told, for the Keys pane.
            m_keySession.setLoadError(keys[i].keyPath, result.failure);
        }
    }
    m_agent->setInterruption(nullptr);
    if (locked()) {
        count.stoppedByLock = true;
        m_keysOwedAtUnlock = true;
    }
    return count;
}

bool Controller::lockRemovesKeys() const
{
    return m_presence && m_prefs.removesKeysWhenLocked();
}

void Controller::presenceDidChange(bool locked)
{
    if (!lockRemovesKeys())
        return;
    if (locked) {
        // At once, also while an alert is up: nobody is there to use the keys.
        removeKeysForLock();
        return;
    }
    // The reload waits for the top-level loop, so that it never runs inside a start, a stop or
    // an alert; a removal under way has ended by then.
    platform::performDeferred([this, context = QPointer<QObject>(&m_presenceContext)] {
        if (context)
            reloadKeysAfterUnlock();
    });
}

void Controller::removeKeysForLock()
{
    m_keysOwedAtUnlock = true;
    if (!m_agent || !m_agent->isValid())
        return;
    const QString socket = *m_agent->authSocket();
    const std::optional<int> held = agent::agentIdentityCount(socket, LockRequestLimit);
    if (agent::removeAllAgentIdentities(socket, LockRequestLimit)) {
        platform::logLine(QStringLiteral("Session locked: removed %1 keys from the agent")
                              .arg(held ? QString::number(*held) : QStringLiteral("all")));
    } else {
        platform::logWarning(
            QStringLiteral("Session locked: the agent at %1 did not remove its keys").arg(socket));
    }
    m_keySession.noteKeysChanged();
}

void Controller::reloadKeysAfterUnlock()
{
    if (!m_keysOwedAtUnlock || m_presence->isLocked() || !m_agent || !m_agent->isValid() ||
        m_application.isQuitRequested())
        return;
    m_keysOwedAtUnlock = false;
    const KeyLoadCount count = loadKeychainKeys();
    platform::logLine(
        QStringLiteral("Session unlocked: loaded %1 of %2 keys from the keyring%3")
            .arg(count.added)
            .arg(count.tried)
            .arg(count.stoppedByLock ? QStringLiteral(" before the next lock") : QString()));
    m_keySession.noteKeysChanged();
}

std::optional<QString> Controller::askPassProgram()
{
    // Beside the executable, in the application bundle.
    const QString path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + AskPassName;
    if (!QFileInfo(path).isExecutable())
        return std::nullopt;
    return path;
}

void Controller::stopAgent()
{
    m_agentWatch.forget();
    if (m_agent) {
        m_agent->shutdown();
        // Until it has ended, its socket path is taken: a start right after this one would find
        // it there and wait. Bounded, and cut short by a termination signal.
        m_agent->waitUntilEnded(agent::StopTimeLimit);
        m_agent.reset();
        m_guard.forgetAgent();
        m_keySession.setAgentSocket(std::nullopt);
    }
    if (m_envFile) {
        m_envFile->clear();
        m_envFile.reset();
        m_guard.setEnvFile(std::nullopt);
    }
    if (m_session)
        m_session->withdraw();
}

void Controller::restartAgent()
{
    // Asked for: an agent that ends after this is relaunched again.
    m_agentWatch.clearRelaunches();
    stopAgent();
    setupEnvFile();
    startAgent();
}

void Controller::setupEnvFile()
{
    if (m_envFile) {
        m_envFile->clear();
        m_envFile.reset();
        m_guard.setEnvFile(std::nullopt);
    }
    const std::optional<QString> path = m_prefs.agentEnvironmentFile();
    const qint32 shell = m_prefs.agentEnvironmentShell();
    if (!path)
        return;
    m_envFile = std::make_unique<envfile::EnvFile>(*path, shell == 0);
    m_guard.setEnvFile(m_envFile->path());
}

void Controller::publishToSession()
{
    if (!m_session || !m_agent || !m_agent->authSocket() || m_application.isQuitRequested() ||
        !m_prefs.publishesToSession())
        return;
    m_session->publish(*m_agent->authSocket(), m_agent->agentPID());
}

void Controller::agentEnded(qint32 pid)
{
    if (!m_agent || m_agent->agentPID() != pid || m_application.isQuitRequested())
        return;
    platform::logWarning(
        QStringLiteral("ssh-agent (process %1) has ended without being asked to").arg(pid));
    // What a stop does, for an agent that is gone: nothing to signal; a socket that it left goes.
    m_agentWatch.forget();
    m_agent->waitUntilEnded(std::chrono::milliseconds(0));
    m_agent.reset();
    m_guard.forgetAgent();
    m_keySession.setAgentSocket(std::nullopt);
    // Nothing names the agent that is gone, whatever comes next.
    if (m_envFile)
        m_envFile->clear();
    if (m_session)
        m_session->withdraw();

    if (const std::optional<QString> refusal = m_agentWatch.refuseRelaunch(pid)) {
        platform::logWarning(QStringLiteral("ssh-agent is not started again: it ended within %1 "
                                            "seconds of its relaunch")
                                 .arg(std::chrono::seconds(AgentWatch::RelaunchWindow).count()));
        platform::dispatchToDelegate(this, &AgentErrorReceiver::dispatchAgentError, *refusal);
        return;
    }
    platform::logLine(QStringLiteral("Starting ssh-agent again"));
    startAgent(m_agentWatch.relaunching(pid));
    if (!m_agent)
        m_agentWatch.relaunchFailed();
}

void Controller::appDidLaunch(const Notification &)
{
    restartAgent();
}

void Controller::appWillTerminate(const Notification &)
{
    stopAgent();
    // A keyring read still under way (its search given up by the quit) ends here: a prompt that
    // nobody answered is left up.
    m_keychain.finish();
    // The process exits next: what the stop sent the session must be there first. Then the
    // guards have nothing left to do.
    if (m_session)
        m_session->deliverBeforeExit();
    m_guard.quit();
}

void Controller::socketPathDidChange(const Notification &)
{
    m_socketPathChanged = true;
}

void Controller::agentEnvFileDidChange(const Notification &)
{
    setupEnvFile();
    if (m_envFile)
        m_envFile->updateForAgent(m_agent.get());
}

void Controller::agentRestartRequest(const Notification &)
{
    restartAgent();
}

void Controller::preferencesSaved(const Notification &)
{
    if (m_socketPathChanged) {
        restartAgent();
        m_socketPathChanged = false;
    } else if (!m_agent) {
        startAgent();
    }
}

void Controller::sessionAgentDidChange(const Notification &)
{
    if (!m_session)
        return;
    if (m_prefs.publishesToSession())
        publishToSession();
    else
        m_session->withdraw();
}

} // namespace keyhaven::app
