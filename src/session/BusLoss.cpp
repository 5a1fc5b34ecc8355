#include "BusLoss.h"

#include <QDBusConnection>

#include <utility>

namespace keyhaven::session {
namespace {

// The signal that the bus library itself emits on a connection it has lost.
const QString LocalPath = QStringLiteral("/org/freedesktop/DBus/Local");
const QString LocalInterface = QStringLiteral("org.freedesktop.DBus.Local");
const QString DisconnectedSignal = QStringLiteral("Disconnected");

} // namespace

BusLoss::BusLoss(std::function<void()> onLoss) : m_onLoss(std::move(onLoss))
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    m_watching = bus.connect(QString(), LocalPath, LocalInterface, DisconnectedSignal, this,
                             SLOT(disconnected()));
}

void BusLoss::disconnected()
{
    if (!std::exchange(m_watching, false))
        return;
    if (m_onLoss)
        m_onLoss();
}

} // namespace keyhaven::session
