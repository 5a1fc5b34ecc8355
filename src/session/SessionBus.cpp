#include "SessionBus.h"

#include "KeyhavenProxy.h"
#include "ScriptingObject.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QTimer>

namespace keyhaven::session {
namespace {

// The session bus. Its connection lives in a thread of Qt's that is stopped only as the process
// exits, and that may still read a message then, with Qt's registry of meta-types: the registry
// must outlive it. Statics are destroyed in the reverse order of their making, so the registry is
// made first, before the bus's first use.
QDBusConnection sessionBus()
{
    registerBusTypes();
    return QDBusConnection::sessionBus();
}

} // namespace

SessionBusService::SessionBusService(std::function<void()> configure)
    : m_configure(std::move(configure))
{
    registerBusTypes();
    m_thread.setObjectName(QStringLiteral("keyhaven-bus"));
    m_object = std::make_unique<ScriptingObject>(m_configure, &m_mainThreadContext);
}

SessionBusService::~SessionBusService()
{
    if (m_registered) {
        QDBusConnection bus = sessionBus();
        bus.unregisterService(bus::ServiceName);
        bus.unregisterObject(bus::ObjectPath);
    }
    stopThread();
}

void SessionBusService::stopThread()
{
    if (!m_thread.isRunning())
        return;
    // Deleted on its own thread, which handles the deletion before it ends.
    m_object.release()->deleteLater();
    m_thread.quit();
    m_thread.wait();
}

void SessionBusService::setKeyRequests(KeyRequestHandlers handlers)
{
    m_object->setKeyRequests(std::move(handlers));
}

void SessionBusService::configure()
{
    if (m_configure)
        m_configure();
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
    // Requests are answered on a thread of their own, while the main thread may be held.
    m_object->moveToThread(&m_thread);
    m_thread.start();
    // The object first, so that a request that arrives as soon as the name is ours finds it.
    if (!bus.registerObject(bus::ObjectPath, m_object.get(), QDBusConnection::ExportAdaptors)) {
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

// How long a key request may take at most: ssh-add and ssh-keygen have limits of their own, and
// a wait for a person is answered as Busy long before this.
constexpr int RequestTimeoutMs = 5 * 60 * 1000;
// How long the command line waits for an answer before it asks the running Keyhaven what the
// request waits for, and how long it gives that question: an instance that does not answer it
// is stopped or hung.
constexpr int AnswerSliceMs = 1000;
constexpr int QuestionTimeoutMs = 1000;

bool isNoAnswer(const QDBusError &error)
{
    return error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout ||
           error.type() == QDBusError::TimedOut;
}

bool isGone(const QDBusError &error)
{
    return error.type() == QDBusError::ServiceUnknown ||
           error.type() == QDBusError::UnknownObject || error.type() == QDBusError::Disconnected ||
           error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

InstanceAnswer answerOf(InstanceAnswer::Kind kind, QString message = {})
{
    InstanceAnswer answer;
    answer.kind = kind;
    answer.message = std::move(message);
    return answer;
}

// What an error from the running Keyhaven, or from the bus on its way, means.
InstanceAnswer answerForError(const QDBusError &error)
{
    if (error.name() == busError::KeyRefused || error.name() == busError::Failed)
        return answerOf(InstanceAnswer::Kind::Refused, error.message());
    if (const std::optional<WaitReason> reason = busyReasonOf(error.name())) {
        InstanceAnswer answer = answerOf(InstanceAnswer::Kind::Busy);
        answer.busyWith = *reason;
        return answer;
    }
    if (isNoAnswer(error))
        return answerOf(InstanceAnswer::Kind::NotAnswering);
    if (isGone(error))
        return answerOf(InstanceAnswer::Kind::Failed,
                        QCoreApplication::translate(
                            "RunningInstance", "The running Keyhaven ended before it answered."));
    return answerOf(InstanceAnswer::Kind::Failed,
                    QCoreApplication::translate("RunningInstance",
                                                "The running Keyhaven did not take the request: %1")
                        .arg(error.message()));
}

// Waits for at most `milliseconds` for the call's answer; true once it has come.
bool waitForAnswer(QDBusPendingCallWatcher &watcher, int milliseconds)
{
    if (watcher.isFinished())
        return true;
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    return watcher.isFinished();
}

// The running Keyhaven's own connection: the calls go to it alone, so that the bus neither
// starts another nor hands a call to one that has taken the name meanwhile.
std::optional<QString> instanceConnection()
{
    QDBusConnection bus = sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr)
        return std::nullopt;
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(bus::ServiceName);
    if (!owner.isValid() || owner.value().isEmpty())
        return std::nullopt;
    return owner.value();
}

// Sends the request that `send` makes with the proxy, and waits for its answer. Whenever the
// answer has not come within a slice, asks the instance what the request waits for: a person's
// answer (an unlock prompt, an alert) or the end of the agent's start makes it Busy; no answer at
// all, NotAnswering. Otherwise the request's own work goes on, and the wait with it.
InstanceAnswer request(const std::function<QDBusPendingCall(OrgKeyhavenKeyhavenInterface &)> &send,
                       const std::function<void(const QDBusMessage &, InstanceAnswer &)> &take)
{
    const std::optional<QString> connection = instanceConnection();
    if (!connection)
        return answerOf(InstanceAnswer::Kind::Failed,
                        QCoreApplication::translate("RunningInstance", "No Keyhaven runs now."));
    OrgKeyhavenKeyhavenInterface instance(*connection, bus::ObjectPath, sessionBus());
    instance.setTimeout(RequestTimeoutMs);
    QDBusPendingCallWatcher watcher(send(instance));
    while (!waitForAnswer(watcher, AnswerSliceMs)) {
        instance.setTimeout(QuestionTimeoutMs);
        QDBusPendingReply<uint> waiting = instance.WaitingFor();
        waiting.waitForFinished();
        if (watcher.isFinished())
            break; // answered meanwhile
        if (waiting.isError())
            return answerForError(waiting.error());
        const WaitReason reason = waitReasonFromNumber(waiting.value()).value_or(WaitReason::None);
        if (reason != WaitReason::None) {
            InstanceAnswer busy = answerOf(InstanceAnswer::Kind::Busy);
            busy.busyWith = reason;
            return busy;
        }
    }
    if (watcher.isError())
        return answerForError(watcher.error());
    InstanceAnswer done = answerOf(InstanceAnswer::Kind::Done);
    if (take)
        take(watcher.reply(), done);
    return done;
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

InstanceAnswer RunningInstance::addKey(const QString &path, int passphraseFd)
{
    return request(
        [&](OrgKeyhavenKeyhavenInterface &instance) {
            return instance.AddKey(path, QDBusUnixFileDescriptor(passphraseFd));
        },
        [](const QDBusMessage &reply, InstanceAnswer &answer) {
            answer.agentHoldsKey = reply.arguments().value(0).toBool();
        });
}

InstanceAnswer RunningInstance::forgetKey(const QString &path)
{
    return request([&](OrgKeyhavenKeyhavenInterface &instance) { return instance.ForgetKey(path); },
                   {});
}

InstanceAnswer RunningInstance::listKeys()
{
    return request([](OrgKeyhavenKeyhavenInterface &instance) { return instance.ListKeys(); },
                   [](const QDBusMessage &reply, InstanceAnswer &answer) {
                       answer.keys = qdbus_cast<KeyEntryList>(reply.arguments().value(0));
                   });
}

InstanceAnswer RunningInstance::setKeyLimits(const QString &path, bool confirm, qint64 lifetime,
                                             const QStringList &destinations)
{
    return request(
        [&](OrgKeyhavenKeyhavenInterface &instance) {
            return instance.SetKeyLimits(path, confirm, lifetime, destinations);
        },
        [](const QDBusMessage &reply, InstanceAnswer &answer) {
            answer.agentHoldsKey = reply.arguments().value(0).toBool();
        });
}

} // namespace keyhaven::session
