#pragma once

#include "agent/SSHAgent.h"
#include "envfile/EnvFile.h"
#include "keychain/KeychainHandler.h"
#include "platform/AgentGuard.h"
#include "platform/Alerts.h"
#include "platform/ErrorDelegate.h"
#include "platform/NotificationCenter.h"

#include <memory>
#include <optional>

namespace keyhaven::platform {
class SessionEnvironment;
}

namespace keyhaven::app {

// Owns the session's agent and its environment file: starts the agent when the application has
// launched, stops it when the application terminates, and follows the preferences.
class Controller : public platform::ErrorDelegate,
                   public agent::AgentErrorReceiver,
                   public keychain::KeychainErrorReceiver
{
public:
    // Questions go to the user in modal alerts.
    Controller();
    explicit Controller(platform::AlertPresenter &alerts);
    // Also makes each agent it starts the session's, through `session`, while the preferences
    // ask for it.
    Controller(platform::AlertPresenter &alerts,
               std::unique_ptr<platform::SessionEnvironment> session);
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

    // Error receivers: each message is put to the user, who may relaunch, quit or go on.
    void dispatchAgentError(const QString &message) override;
    void dispatchKeychainError(const QString &message) override;

    const agent::SSHAgent *agent() const { return m_agent.get(); }
    const envfile::EnvFile *envFile() const { return m_envFile.get(); }
    bool socketPathChanged() const { return m_socketPathChanged; }

private:
    void registerObservers();
    void startAgent();
    void stopAgent();
    void restartAgent();
    void setupEnvFile();
    void publishToSession();
    // Before each launch: true when the start may go on.
    bool checkExplicitSocketPath(const std::optional<QString> &path);

    std::unique_ptr<agent::SSHAgent> m_agent;
    std::unique_ptr<envfile::EnvFile> m_envFile;
    bool m_socketPathChanged = false;
    platform::AlertPresenter &m_alerts;
    std::unique_ptr<platform::SessionEnvironment> m_session; // none: the session is left alone
    // Stops the agent and removes its files should this process end without a quit.
    platform::AgentGuard m_guard;
};

} // namespace keyhaven::app
