#pragma once

#include <QObject>

#include <functional>

namespace keyhaven::session {

// Watches this process's connection to the session bus: when the bus goes away (its daemon ends
// at a log-out, or crashes), calls `onLoss` once, on the main thread. A process with no bus
// connection when this is made has nothing to watch.
class BusLoss : public QObject
{
    Q_OBJECT

public:
    explicit BusLoss(std::function<void()> onLoss);
    bool isWatching() const { return m_watching; }

private Q_SLOTS:
    void disconnected();

private:
    std::function<void()> m_onLoss;
    bool m_watching = false;
};

} // namespace keyhaven::session
