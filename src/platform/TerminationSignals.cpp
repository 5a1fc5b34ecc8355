/*
 * Delivers termination signals to the callback on the main thread. The constructor checks that the
 * pipe is active and, if it is, watches the pipe's read end with a socket notifier. Each time that
 * end is readable, readSignals drains the pipe and hands every signal takeSignals yields to the
 * callback.
 */
#include "TerminationSignals.h"

#include "Log.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

namespace keyhaven::platform {

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal))
{
    // An inactive pipe leaves no notifier, so isActive() stays false and the callback is never
    // called.
    if (!m_pipe.isActive()) {
        if (m_pipe.error() == EBUSY)
            logWarning(QStringLiteral("Termination signals are already watched"));
        else
            logError(QStringLiteral("Cannot watch termination signals: %1")
                         .arg(QString::fromLocal8Bit(strerror(m_pipe.error()))));
        return;
    }
    m_notifier = new QSocketNotifier(m_pipe.readFd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignalWatcher::readSignals);
}

TerminationSignalWatcher::~TerminationSignalWatcher()
{
    // Before the pipe closes under it.
    delete m_notifier;
}

void TerminationSignalWatcher::readSignals()
{
    m_pipe.takeSignals([this](int signal) { m_onSignal(signal); });
}

} // namespace keyhaven::platform
