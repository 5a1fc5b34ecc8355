#include "SessionBus.h"

#include "ScriptingObject.h"
#include "platform/Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

namespace keyhaven::session {
namespace {

// The session bus. Its connection lives in a thread of Qt's that is stopped only as the process
// exits, and that may still read a message then, with Qt's registry of meta-types: the registry
// must outlive it. Statics are destroyed in the reverse order of their making, so the registry is
// made first, before the bus's first use.
QDBusConnection sessionBus()
{
    static const int madeFirst = qRegisterMetaType<QDBusUnixFileDescriptor>();
    (void)madeFirst;
    return QDBusConnection::sessionBus();
}

} // namespace

SessionBusService::SessionBusService(std::function<void()> configure)
    : m_object(std::make_unique<ScriptingObject>(std::move(configure)))
{}

SessionBusService::~SessionBusService()
{
    if (!m_registered)
        return;
    QDBusConnection bus = sessionBus();
    bus.unregisterService(bus::ServiceName);
    bus.unregisterObject(bus::ObjectPath);
}

void SessionBusService::setKeyRequests(KeyRequestHandlers handlers)
{
    m_object->setKeyRequests(std::move(handlers));
}

void SessionBusService::configure()
{
    m_object->Configure();
}

SessionBusService::Claim SessionBusService::claim()
{
    QDBusConnection bus = sessionBus();
    if (!bus.isConnected()) {
        platform::logWarning(
            QStringLiteral("No session bus (%1); running without the configure request")
                .arg(bus.lastError().message()));
        return Claim::NoBus;
    }
    // The object first, so that a request that arrives as soon as the name is ours finds it.
    if (!bus.registerObject(bus::ObjectPath, m_object.get(),
                            QDBusConnection::ExportScriptableSlots)) {
        platform::logError(
            QStringLiteral("Cannot export %1 on the session bus").arg(bus::ObjectPath));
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
        platform::logError(QStringLiteral("Cannot own %1 on the session bus: %2")
                               .arg(bus::ServiceName, reply.error().message()));
        return Claim::NoBus;
    }
    return Claim::TakenBy;
}

bool SessionBusService::sendConfigureRequest()
{
    QDBusConnection bus = sessionBus();
    // The running instance may be busy for a long while (many keys, an unlock prompt): nobody
    // waits for its answer.
    const QDBusMessage call = QDBusMessage::createMethodCall(
        bus::ServiceName, bus::ObjectPath, bus::InterfaceName, bus::ConfigureMethod);
    if (!bus.send(call)) {
        platform::logError(
            QStringLiteral("Cannot send the configure request: %1").arg(bus.lastError().message()));
        return false;
    }
    // The bus daemon takes one connection's messages in order: once it has answered a later one,
    // it holds the request, which then reaches the running instance after this process is gone.
    const QDBusMessage roundTrip = QDBusMessage::createMethodCall(
        bus::DaemonServiceName, bus::DaemonObjectPath, bus::DaemonInterfaceName, bus::GetIdMethod);
    const QDBusMessage reply = bus.call(roundTrip, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        platform::logError(QStringLiteral("The session bus did not take the configure request: %1")
                               .arg(reply.errorMessage()));
        return false;
    }
    return true;
}

namespace {

// How long a key request may take: an addition may wait for the keyring's unlock prompt, and for
// ssh-add (which may take its own while).
constexpr int KeyRequestTimeoutMs = 5 * 60 * 1000;

ScriptResult sendKeyRequest(const QString &method, const QVariantList &arguments, bool withText)
{
    QDBusMessage call = QDBusMessage::createMethodCall(bus::ServiceName, bus::ObjectPath,
                                                       bus::InterfaceName, method);
    call.setArguments(arguments);
    // Only a Keyhaven that runs: the bus is not to start one for this.
    call.setAutoStartService(false);
    const QDBusMessage reply = sessionBus().call(call, QDBus::Block, KeyRequestTimeoutMs);
    if (reply.type() != QDBusMessage::ErrorMessage)
        return {true, withText ? reply.arguments().value(0).toString() : QString()};
    if (reply.errorName() == bus::KeyRefusedError)
        return {false, reply.errorMessage()};
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return {false, QStringLiteral("The running Keyhaven did not answer in time.")};
    return {false, QStringLiteral("The running Keyhaven did not take the request: %1")
                       .arg(reply.errorMessage())};
}

} // namespace

RunningInstance::State RunningInstance::find()
{
    QDBusConnection bus = sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr)
        return State::NoBus;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(bus::ServiceName);
    if (!owned.isValid())
        return State::NoBus;
    return owned.value() ? State::Running : State::NotRunning;
}

ScriptResult RunningInstance::addKey(const QString &path, int passphraseFd)
{
    return sendKeyRequest(bus::AddKeyMethod,
                          {path, QVariant::fromValue(QDBusUnixFileDescriptor(passphraseFd))},
                          false);
}

ScriptResult RunningInstance::forgetKey(const QString &path)
{
    return sendKeyRequest(bus::ForgetKeyMethod, {path}, false);
}

ScriptResult RunningInstance::listKeys()
{
    return sendKeyRequest(bus::ListKeysMethod, {}, true);
}

ScriptResult RunningInstance::setKeyLimits(const QString &path, bool confirm, qint64 lifetime,
                                           const QStringList &destinations)
{
    return sendKeyRequest(bus::SetKeyLimitsMethod,
                          {path, confirm, QVariant::fromValue(qlonglong(lifetime)), destinations},
                          true);
}

} // namespace keyhaven::session
