#include "SessionBus.h"

#include "Log.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace keyhaven::platform {

ScriptingObject::ScriptingObject(std::function<void()> configure, QObject *parent)
    : QObject(parent), m_configure(std::move(configure))
{}

void ScriptingObject::Configure()
{
    if (m_configure)
        m_configure();
}

void ScriptingObject::AddKey(const QString &path, const QDBusUnixFileDescriptor &passphrase)
{
    // A copy of our own: the message's descriptor goes with the message.
    auto fd = std::make_shared<UniqueFd>(
        passphrase.isValid() ? ::fcntl(passphrase.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1);
    answerLater(false, [this, path, fd](ScriptReply reply) {
        if (m_keys.addKey)
            m_keys.addKey(path, std::move(*fd), std::move(reply));
        else
            reply({false, QStringLiteral("This Keyhaven does not add keys.")});
    });
}

void ScriptingObject::ForgetKey(const QString &path)
{
    answerLater(false, [this, path](ScriptReply reply) {
        if (m_keys.forgetKey)
            m_keys.forgetKey(path, std::move(reply));
        else
            reply({false, QStringLiteral("This Keyhaven does not forget keys.")});
    });
}

QString ScriptingObject::ListKeys()
{
    answerLater(true, [this](ScriptReply reply) {
        if (m_keys.listKeys)
            m_keys.listKeys(std::move(reply));
        else
            reply({false, QStringLiteral("This Keyhaven does not list keys.")});
    });
    return QString(); // the delayed reply carries the list
}

void ScriptingObject::answerLater(bool withText, std::function<void(ScriptReply)> handle)
{
    setDelayedReply(true);
    const QDBusMessage call = message();
    const QDBusConnection bus = connection();
    // The session bus is the user's own already; a key request still checks who sends it.
    QDBusMessage query =
        QDBusMessage::createMethodCall(bus::DaemonServiceName, bus::DaemonObjectPath,
                                       bus::DaemonInterfaceName, bus::GetConnectionUnixUserMethod);
    query << call.service();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(query), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [bus, call, withText, handle = std::move(handle)](QDBusPendingCallWatcher *pending) {
                pending->deleteLater();
                const QDBusPendingReply<uint> user = *pending;
                if (user.isError() || user.value() != ::getuid()) {
                    QDBusConnection(bus).send(call.createErrorReply(
                        QDBusError::AccessDenied,
                        QStringLiteral("Keyhaven takes key requests from its own user only.")));
                    return;
                }
                handle([bus, call, withText](const ScriptResult &result) {
                    QDBusConnection connection(bus);
                    if (!result.ok)
                        connection.send(call.createErrorReply(bus::KeyRefusedError, result.text));
                    else if (withText)
                        connection.send(call.createReply(result.text));
                    else
                        connection.send(call.createReply());
                });
            });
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
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(call, QDBus::Block, KeyRequestTimeoutMs);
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
    QDBusConnection bus = QDBusConnection::sessionBus();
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

} // namespace keyhaven::platform
