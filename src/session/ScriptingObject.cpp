#include "ScriptingObject.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace keyhaven::session {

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
    auto fd = std::make_shared<posix::UniqueFd>(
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

QString ScriptingObject::SetKeyLimits(const QString &path, bool confirm, qlonglong lifetime,
                                      const QStringList &destinations)
{
    answerLater(true, [this, path, confirm, lifetime, destinations](ScriptReply reply) {
        if (m_keys.setKeyLimits)
            m_keys.setKeyLimits(path, confirm, lifetime, destinations, std::move(reply));
        else
            reply({false, QStringLiteral("This Keyhaven does not set key limits.")});
    });
    return QString(); // the delayed reply says what was done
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
                    if (!result.ok)
                        bus.send(call.createErrorReply(bus::KeyRefusedError, result.text));
                    else if (withText)
                        bus.send(call.createReply(result.text));
                    else
                        bus.send(call.createReply());
                });
            });
}

} // namespace keyhaven::session
