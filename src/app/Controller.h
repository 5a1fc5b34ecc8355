#pragma once

#include "AgentWatch.h"
#include "ApplicationActions.h"
#include "agent/SSHAgent.h"
#include "envfile/EnvFile.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeychainReadAhead.h"
#include "platform/Alerts.h"
#include "platform/ErrorDelegate.h"
#include "platform/NotificationCenter.h"
#include "session/AgentGuard.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace keyhaven::keys {
class KeySession;
}
namespace keyhaven::session {
class PresenceMonitor;
class SessionEnvironment;
} // namespace keyhaven::session
namespace keyhaven::prefs {
class PrefController;
}

namespace keyhaven::app {

// Owns the session's agent and its environment file: starts the agent when the application has
// launched, stops it when the application terminates, and follows the preferences.
class Controller : public platform::ErrorDelegate,
                   public agent::AgentErrorReceiver,
                   public keychain::KeychainErrorReceiver
{
public:
    // Holds the calling thread for the given time: the socket-path check's wait for an agent that
    // may still be removing its socket.
    using Pause = std::function<void(std::chrono::milliseconds)>;

    // What the controller works with: main() passes the real ones, tests their own.
    struct Collaborators
    {
        prefs::PrefController &prefs;
        ApplicationActions &application;
        // Puts questions to the user.
        platform::AlertPresenter &alerts;
        // Makes each agent it starts the session's, while the preferences ask for it; none: the
        // session is left alone.
        std::unique_ptr<session::SessionEnvironment> session;
        Pause pause;
        // Told of each agent that starts or stops, and of the keys it could not load.
        keys::KeySession &keySession;
        // Reads the keyring beside each launch of the agent; the start's keyring search takes
        // the read. Its thread is ended at will-terminate.
        keychain::KeychainReadAhead &keychain;
        // Says when the session is locked or asleep, and back; none: keys stay all along. Not
        // owned; it outlives the controller.
        session::PresenceMonitor *presence = nullptr;
    };

    explicit Controller(Collaborators collaborators);
    ~Controller() override;
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Notification handlers.
    void appDidLaunch(const platform::Notification &);
    void appWillTerminate(const platform::Notification &);
    void socketPathDidChange(const platform::Notification &);
    void agentEnvFileDidChange(const platform::Notification &);
    void agentRestartRequest(const platform::Notification &);
    void preferencesSaved(const platform::Notification &);
    void sessionAgentDidChange(const platform::Notification &);
    // The session was locked or is going to sleep (true), or is back (false).
    void presenceDidChange(bool locked);

    // Error receivers: each message is put to the user, who may relaunch, quit or go on.
    void dispatchAgentError(const QString &message) override;
    void dispatchKeychainError(const QString &message) override;

    const agent::SSHAgent *agent() const { return m_agent.get(); }
    const envfile::EnvFile *envFile() const { return m_envFile.get(); }
    bool socketPathChanged() const { return m_socketPathChanged; }

private:
    void registerObservers();
    // `agentDelegate`: where the new agent reports (none: here).
    void startAgent(platform::ErrorDelegate *agentDelegate = nullptr);
    // How a loading of the keyring's keys went.
    struct KeyLoadCount
    {
        int added = 0;
        int tried = 0;
        bool stoppedByLock = false;
    };
    // Hands every key of the keyring, with its passphrase, to the running agent, several at once
    // but into the agent in the keyring's order; a key that fails does not stop the others. A
    // lock of the session stops it.
    KeyLoadCount loadKeychainKeys();
    // While the preference asks for it: a lock of the session stops a loading, and empties the
    // agent; the unlock brings the keyring's keys back.
    bool lockRemovesKeys() const;
    void removeKeysForLock();
    void reloadKeysAfterUnlock();
    static std::optional<QString> askPassProgram();
    void stopAgent();
    void restartAgent();
    void setupEnvFile();
    void publishToSession();
    // The agent `pid` has ended without being asked to: it is relaunched, or the user is told.
    void agentEnded(qint32 pid);
    // Before each launch: true when the start may go on.
    bool checkExplicitSocketPath(const std::optional<QString> &path);
    // Puts an alert to the user; meanwhile the key session says that an alert is up.
    platform::AlertAnswer askUser(const platform::AlertText &alert);

    std::unique_ptr<agent::SSHAgent> m_agent;
    std::unique_ptr<envfile::EnvFile> m_envFile;
    bool m_socketPathChanged = false;
    prefs::PrefController &m_prefs;
    ApplicationActions &m_application;
    platform::AlertPresenter &m_alerts;
    std::unique_ptr<session::SessionEnvironment> m_session; // none: the session is left alone
    Pause m_pause;
    keys::KeySession &m_keySession;
    keychain::KeychainReadAhead &m_keychain;
    // Stops the agent and removes its files should this process end without a quit.
    session::AgentGuard m_guard;
    session::PresenceMonitor *m_presence; // not owned; none: no lock is watched
    // On the main thread, for the presence monitor's signal and the reload that it defers.
    QObject m_presenceContext;
    // A lock removed the keys, or stopped their loading: the unlock loads the keyring's again.
    bool m_keysOwedAtUnlock = false;
    AgentWatch m_agentWatch{[this](qint32 pid) { agentEnded(pid); }, *this};
};

// The program, beside Keyhaven's own executable, through which the agent asks before each use of
// a key that must be confirmed.
inline const QString AskPassName = QStringLiteral("keyhaven-askpass");

// The real pause: the thread sleeps.
void holdThread(std::chrono::milliseconds duration);

} // namespace keyhaven::app
