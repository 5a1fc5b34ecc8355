#include "AgentWatch.h"

#include "platform/DeferredDelivery.h"
#include "posix/ProcessHandle.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <utility>

namespace keyhaven::app {

AgentWatch::AgentWatch(std::function<void(qint32)> onEnded, agent::AgentErrorReceiver &errors)
    : m_onEnded(std::move(onEnded)), m_errors(errors)
{}

AgentWatch::~AgentWatch()
{
    forget();
}

void AgentWatch::watch(const posix::ProcessHandle &agent)
{
    forget();
    if (agent.pidfd() < 0)
        return;
    // Our own descriptor: the agent object's goes with it, and the notifier must not outlive it.
    m_pidfd.reset(::fcntl(agent.pidfd(), F_DUPFD_CLOEXEC, 0));
    if (!m_pidfd.isValid())
        return;
    m_pid = agent.pid();
    m_notifier = new QSocketNotifier(m_pidfd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &AgentWatch::ended);
}

void AgentWatch::forget()
{
    ++m_generation;
    delete m_notifier;
    m_notifier = nullptr;
    m_pidfd.reset();
    m_pid = -1;
}

void AgentWatch::ended()
{
    // Once: the pidfd stays readable.
    m_notifier->setEnabled(false);
    const qint32 pid = m_pid;
    platform::performDeferred([this, pid, generation = m_generation] {
        if (generation == m_generation)
            m_onEnded(pid);
    });
}

void AgentWatch::clearRelaunches()
{
    m_sinceRelaunch.invalidate();
    m_relaunchOf = m_failedRelaunchOf = -1;
}

std::optional<QString> AgentWatch::refuseRelaunch(qint32 pid) const
{
    if (!m_sinceRelaunch.isValid() ||
        m_sinceRelaunch.elapsed() >= std::chrono::milliseconds(RelaunchWindow).count())
        return std::nullopt;
    return tr("ssh-agent (process %1) ended unexpectedly, less than a minute after Keyhaven had "
              "started it again. Keyhaven does not start it once more: no agent runs now, and "
              "your keys are not loaded.")
        .arg(pid);
}

platform::ErrorDelegate *AgentWatch::relaunching(qint32 pid)
{
    m_sinceRelaunch.start();
    m_relaunchOf = pid;
    m_failedRelaunchOf = -1;
    return this;
}

void AgentWatch::dispatchAgentError(const QString &message)
{
    // Messages come on a later pass of the main loop, after the relaunch has returned: a failed
    // launch has been noted by then, and its message is the only one of that agent.
    if (m_failedRelaunchOf < 0) {
        m_errors.dispatchAgentError(message);
        return;
    }
    const qint32 pid = std::exchange(m_failedRelaunchOf, -1);
    m_errors.dispatchAgentError(
        tr("ssh-agent (process %1) ended unexpectedly, and starting it again failed:\n%2")
            .arg(QString::number(pid), message));
}

} // namespace keyhaven::app
