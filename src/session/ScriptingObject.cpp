#include "ScriptingObject.h"

#include "KeyhavenAdaptor.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace keyhaven::session {

namespace {

// Sends the answer that a request's outcome calls for; `reply` is the answer when it is done.
void answer(const QDBusMessage &call, const RequestOutcome &outcome, const QDBusMessage &reply)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    switch (outcome.kind) {
    case RequestOutcome::Kind::Done:
        bus.send(reply);
        return;
    case RequestOutcome::Kind::Refused:
        bus.send(call.createErrorReply(busError::KeyRefused, outcome.message));
        return;
    case RequestOutcome::Kind::Failed:
        bus.send(call.createErrorReply(busError::Failed, outcome.message));
        return;
    case RequestOutcome::Kind::Busy:
        bus.send(
            call.createErrorReply(busyErrorName(outcome.busyWith),
                                  QCoreApplication::translate(
                                      "ScriptingObject", "Keyhaven cannot take the request now.")));
        return;
    }
}

} // namespace

ScriptingObject::ScriptingObject(std::function<void()> configure, QObject *mainThread,
                                 QObject *parent)
    : QObject(parent), m_configure(std::move(configure)), m_mainThread(mainThread)
{
    new KeyhavenAdaptor(this);
}

ScriptingObject::~ScriptingObject() = default;

void ScriptingObject::Configure()
{
    // A second start of Keyhaven sends this and leaves without waiting: by the time a busy
    // instance reads it, its sender's user can no longer be asked. It is carried out all the
    // same (the session bus lets no other user on by itself); a sender that is there is asked.
    whenCallerIsOurs(
        [this](const QDBusMessage &call) {
            // The window is the main thread's; the answer goes once the handler has run there, so
            // that a caller who waits for it knows that whatever was under way then has ended.
            QMetaObject::invokeMethod(
                m_mainThread,
                [configure = m_configure, call] {
                    if (configure)
                        configure();
                    QDBusConnection::sessionBus().send(call.createReply());
                },
                Qt::QueuedConnection);
        },
        Departed::Accept);
}

bool ScriptingObject::AddKey(const QString &path, const QDBusUnixFileDescriptor &passphrase)
{
    // A copy of our own: the message's descriptor goes with the message.
    auto fd = std::make_shared<posix::UniqueFd>(
        passphrase.isValid() ? ::fcntl(passphrase.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1);
    whenCallerIsOurs([this, path, fd](const QDBusMessage &call) {
        if (!m_keys.addKey) {
            answer(call,
                   RequestOutcome::failed(QCoreApplication::translate(
                       "ScriptingObject", "This Keyhaven does not add keys.")),
                   {});
            return;
        }
        m_keys.addKey(call.service(), path, std::move(*fd),
                      [call](const RequestOutcome &outcome, bool agentHoldsKey) {
                          answer(call, outcome, call.createReply(agentHoldsKey));
                      });
    });
    return false; // the delayed reply carries the answer
}

void ScriptingObject::ForgetKey(const QString &path)
{
    whenCallerIsOurs([this, path](const QDBusMessage &call) {
        if (!m_keys.forgetKey) {
            answer(call,
                   RequestOutcome::failed(QCoreApplication::translate(
                       "ScriptingObject", "This Keyhaven does not forget keys.")),
                   {});
            return;
        }
        m_keys.forgetKey(call.service(), path, [call](const RequestOutcome &outcome) {
            answer(call, outcome, call.createReply());
        });
    });
}

KeyEntryList ScriptingObject::ListKeys()
{
    whenCallerIsOurs([this](const QDBusMessage &call) {
        if (!m_keys.listKeys) {
            answer(call,
                   RequestOutcome::failed(QCoreApplication::translate(
                       "ScriptingObject", "This Keyhaven does not list keys.")),
                   {});
            return;
        }
        m_keys.listKeys(call.service(),
                        [call](const RequestOutcome &outcome, const KeyEntryList &keys) {
                            answer(call, outcome, call.createReply(QVariant::fromValue(keys)));
                        });
    });
    return {}; // the delayed reply carries the list
}

bool ScriptingObject::SetKeyLimits(const QString &path, bool confirm, qlonglong lifetime,
                                   const QStringList &destinations)
{
    whenCallerIsOurs([this, path, confirm, lifetime, destinations](const QDBusMessage &call) {
        if (!m_keys.setKeyLimits) {
            answer(call,
                   RequestOutcome::failed(QCoreApplication::translate(
                       "ScriptingObject", "This Keyhaven does not set key limits.")),
                   {});
            return;
        }
        m_keys.setKeyLimits(call.service(), path, confirm, lifetime, destinations,
                            [call](const RequestOutcome &outcome, bool loadedAgain) {
                                answer(call, outcome, call.createReply(loadedAgain));
                            });
    });
    return false; // the delayed reply carries the answer
}

uint ScriptingObject::WaitingFor()
{
    whenCallerIsOurs([this](const QDBusMessage &call) {
        const WaitReason reason =
            m_keys.waitingFor ? m_keys.waitingFor(call.service()) : WaitReason::None;
        QDBusConnection::sessionBus().send(call.createReply(static_cast<uint>(reason)));
    });
    return 0; // the delayed reply carries the answer
}

void ScriptingObject::whenCallerIsOurs(std::function<void(const QDBusMessage &call)> handle,
                                       Departed departed)
{
    setDelayedReply(true);
    const QDBusMessage call = message();
    const QDBusConnection bus = connection();
    // The session bus is the user's own already; each request still checks who sends it.
    QDBusMessage query =
        QDBusMessage::createMethodCall(bus::DaemonServiceName, bus::DaemonObjectPath,
                                       bus::DaemonInterfaceName, bus::GetConnectionUnixUserMethod);
    query << call.service();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(query), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [bus, call, departed, handle = std::move(handle)](QDBusPendingCallWatcher *pending) {
                pending->deleteLater();
                const QDBusPendingReply<uint> user = *pending;
                const bool gone = user.isError() &&
                                  user.error().name() ==
                                      QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
                if (gone && departed == Departed::Accept) {
                    handle(call);
                    return;
                }
                // A sender that has gone meanwhile is no longer known: refused as well, so that
                // a request that waited in a stopped Keyhaven is not carried out for nobody.
                if (user.isError() || user.value() != ::getuid()) {
                    QDBusConnection(bus).send(call.createErrorReply(
                        QDBusError::AccessDenied,
                        QCoreApplication::translate(
                            "ScriptingObject", "Keyhaven takes requests from its own user only.")));
                    return;
                }
                handle(call);
            });
}

} // namespace keyhaven::session
