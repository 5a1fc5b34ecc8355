#pragma once

#include "agent/SSHAgent.h"
#include "platform/ErrorDelegate.h"
#include "posix/UniqueFd.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QSocketNotifier;

namespace keyhaven::posix {
class ProcessHandle;
}

namespace keyhaven::app {

// Watches the running agent's process through its pidfd. When it ends without being asked to
// (killed from outside, crashed), says so once, on a later pass of the main loop (never inside a
// modal alert or a start), and decides with its owner whether it is launched again: once, and not
// when it ends again within a minute of that.
class AgentWatch : public QObject, public platform::ErrorDelegate, public agent::AgentErrorReceiver
{
    Q_OBJECT

public:
    // An agent that ends less than this after it was relaunched is not relaunched again.
    static constexpr std::chrono::seconds RelaunchWindow{60};

    // `onEnded` gets the id of the agent that ended; `errors` the relaunched agent's messages.
    AgentWatch(std::function<void(qint32 pid)> onEnded, agent::AgentErrorReceiver &errors);
    ~AgentWatch() override;

    // Watches this agent until forget(), or its end.
    void watch(const posix::ProcessHandle &agent);
    void forget();

    // The agent was (re)started on the user's request: its next end is relaunched again.
    void clearRelaunches();
    // The agent `pid` has ended. None: launch it again, now; else why not, as the agent error
    // alert says it.
    std::optional<QString> refuseRelaunch(qint32 pid) const;
    // The relaunch of the agent `pid` begins: the new agent reports to this, which passes its
    // messages on; the message of a launch that failed tells what happened before it.
    platform::ErrorDelegate *relaunching(qint32 pid);
    // The relaunch started no agent.
    void relaunchFailed() { m_failedRelaunchOf = m_relaunchOf; }

    void dispatchAgentError(const QString &message) override;

private:
    void ended();

    std::function<void(qint32)> m_onEnded;
    agent::AgentErrorReceiver &m_errors;
    posix::UniqueFd m_pidfd;
    qint32 m_pid = -1;
    QSocketNotifier *m_notifier = nullptr;
    int m_generation = 0; // a watch whose end is still queued when a new one begins is stale
    QElapsedTimer m_sinceRelaunch; // invalid: no relaunch to count
    qint32 m_relaunchOf = -1;
    qint32 m_failedRelaunchOf = -1;
};

} // namespace keyhaven::app
