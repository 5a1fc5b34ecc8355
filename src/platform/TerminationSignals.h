#pragma once

#include "posix/TerminationPipe.h"

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace keyhaven::platform {

// Turns SIGTERM, SIGINT and SIGHUP into a call on the main thread: a QSocketNotifier reads the
// termination pipe. While a signal waits to be handed on, posix::terminationSignalPending() is
// true and posix::terminationSignalWakeFd() polls readable.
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
    posix::TerminationPipe m_pipe;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace keyhaven::platform
