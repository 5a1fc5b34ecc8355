#include "SessionBus.h"

#include "Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace keyhaven::platform {

ScriptingObject::ScriptingObject(std::function<void()> configure, QObject *parent)
    : QObject(parent), m_configure(std::move(configure))
{}

void ScriptingObject::Configure()
{
    if (m_configure)
        m_configure();
}

SessionBusService::SessionBusService(std::function<void()> configure)
    : m_object(std::move(configure))
{}

SessionBusService::~SessionBusService()
{
    if (!m_registered)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(bus::ServiceName);
    bus.unregisterObject(bus::ObjectPath);
}

SessionBusService::Claim SessionBusService::claim()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logWarning(QStringLiteral("No session bus (%1); running without the configure request")
                       .arg(bus.lastError().message()));
        return Claim::NoBus;
    }
    // The object first, so that a request that arrives as soon as the name is ours finds it.
    if (!bus.registerObject(bus::ObjectPath, &m_object, QDBusConnection::ExportScriptableSlots)) {
        logError(QStringLiteral("Cannot export %1 on the session bus").arg(bus::ObjectPath));
        return Claim::NoBus;
    }
    const auto reply = bus.interface()->registerService(
        bus::ServiceName, QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_registered = true;
        return Claim::Owned;
    }
    bus.unregisterObject(bus::ObjectPath);
    if (!reply.isValid()) {
        logError(QStringLiteral("Cannot own %1 on the session bus: %2")
                     .arg(bus::ServiceName, reply.error().message()));
        return Claim::NoBus;
    }
    return Claim::TakenBy;
}

bool SessionBusService::sendConfigureRequest()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The running instance may be busy for a long while (many keys, an unlock prompt): nobody
    // waits for its answer.
    const QDBusMessage call = QDBusMessage::createMethodCall(
        bus::ServiceName, bus::ObjectPath, bus::InterfaceName, bus::ConfigureMethod);
    if (!bus.send(call)) {
        logError(
            QStringLiteral("Cannot send the configure request: %1").arg(bus.lastError().message()));
        return false;
    }
    // The bus daemon takes one connection's messages in order: once it has answered a later one,
    // it holds the request, which then reaches the running instance after this process is gone.
    const QDBusMessage roundTrip = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    const QDBusMessage reply = bus.call(roundTrip, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        logError(QStringLiteral("The session bus did not take the configure request: %1")
                     .arg(reply.errorMessage()));
        return false;
    }
    return true;
}

} // namespace keyhaven::platform
