#pragma once

#include "UniqueFd.h"

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace keyhaven::platform {

// Turns SIGTERM, SIGINT and SIGHUP into a call on the main thread.
//
// The handler only write()s one byte into a socket pair that a QSocketNotifier reads. The signals
// are not blocked (no signalfd): a blocked mask would be inherited by child processes, and
// ssh-agent would then ignore SIGTERM.
class TerminationSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignalWatcher(std::function<void(int signal)> onSignal);
    ~TerminationSignalWatcher() override;

    bool isActive() const { return m_notifier != nullptr; }

private:
    void readSignals();

    std::function<void(int)> m_onSignal;
    // The socket pair: the handler writes one end, the notifier reads the other.
    UniqueFd m_writeEnd;
    UniqueFd m_readEnd;
    QSocketNotifier *m_notifier = nullptr;
};

// True from the arrival of a watched signal until the watcher has handed it on: work that holds
// the main thread (a start of the agent) can stop early instead of delaying the quit.
bool terminationSignalPending();

// A descriptor that polls readable while a watched signal waits to be handed on, or -1 when no
// watcher is active. A wait that holds the main thread (a child, the keyring) adds it to its
// poll() so that it ends as soon as a termination signal arrives. Never read from it.
int terminationSignalWakeFd();

} // namespace keyhaven::platform
