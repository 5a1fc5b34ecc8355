#include "SessionEnvironment.h"

#include "SessionBus.h"
#include "platform/Files.h"
#include "platform/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QFile>

#include <utility>

namespace keyhaven::session {
namespace {

const QString AuthSocketVariable = QStringLiteral("SSH_AUTH_SOCK");
const QString AgentPidVariable = QStringLiteral("SSH_AGENT_PID");
const QStringList AgentVariables = {AuthSocketVariable, AgentPidVariable};

const QString DaemonPlace = QStringLiteral("the session bus's activation environment");
const QString ManagerPlace = QStringLiteral("the systemd user manager");
const QString PublishFailure =
    QStringLiteral("Cannot make Keyhaven's agent the session's agent in %1: %2");
const QString WithdrawFailure = QStringLiteral("Cannot withdraw Keyhaven's agent from %1: %2");

// The bus daemon and the manager answer within milliseconds. A read of the manager's environment
// gives up after this, and so does each of the two waits at quit.
constexpr int RoundTripTimeoutMs = 500;

// True when something accepts connections on the Unix socket at `path`, as a live agent does.
bool acceptsConnections(const QString &path)
{
    return platform::probeSocketListener(path) == platform::SocketListener::Listening;
}

bool isNoOwner(const QDBusError &error)
{
    return error.type() == QDBusError::ServiceUnknown ||
           error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

QDBusMessage daemonCall(const QString &method)
{
    return QDBusMessage::createMethodCall(bus::DaemonServiceName, bus::DaemonObjectPath,
                                          bus::DaemonInterfaceName, method);
}

QDBusMessage activationEnvironmentCall(const QMap<QString, QString> &assignments)
{
    static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(registered);
    QDBusMessage message = daemonCall(bus::UpdateActivationEnvironmentMethod);
    message << QVariant::fromValue(assignments);
    return message;
}

// A call on the manager: never one that would start a manager where none runs.
QDBusMessage managerCall(const QString &interface, const QString &method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        bus::SystemdServiceName, bus::SystemdObjectPath, interface, method);
    message.setAutoStartService(false);
    return message;
}

QStringList asAssignments(const QMap<QString, QString> &values)
{
    QStringList assignments;
    for (auto it = values.begin(); it != values.end(); ++it)
        assignments << it.key() + QLatin1Char('=') + it.value();
    return assignments;
}

} // namespace

SessionEnvironment::SessionEnvironment(QProcessEnvironment inherited) : m_inherited(inherited) {}

SessionEnvironment::~SessionEnvironment() = default;

void SessionEnvironment::publish(const QString &authSocket, qint32 agentPid)
{
    // A withdrawal still reading the manager is overtaken: the new values replace the old ones.
    dropManagerRead();
    m_withdrawing.reset();
    if (!QDBusConnection::sessionBus().isConnected())
        return;
    announce(authSocket);
    const Assignments ours{{AuthSocketVariable, authSocket},
                           {AgentPidVariable, QString::number(agentPid)}};
    m_published = ours;
    send(activationEnvironmentCall(ours), PublishFailure.arg(DaemonPlace));
    QDBusMessage set = managerCall(bus::SystemdManagerInterface, bus::SetEnvironmentMethod);
    set << asAssignments(ours);
    m_managerPublish =
        std::make_unique<QDBusPendingCall>(send(set, PublishFailure.arg(ManagerPlace)));
}

void SessionEnvironment::withdraw()
{
    if (!m_published)
        return;
    m_withdrawing = std::exchange(m_published, std::nullopt);
    QDBusMessage read = managerCall(bus::PropertiesInterface, bus::GetPropertyMethod);
    read << bus::SystemdManagerInterface << bus::EnvironmentProperty;
    m_managerRead = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(read, RoundTripTimeoutMs), this);
    connect(m_managerRead, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *watcher) {
                const QDBusMessage reply = watcher->reply();
                dropManagerRead();
                finishWithdrawal(reply);
            });
}

void SessionEnvironment::deliverBeforeExit()
{
    // No bus any more (it went away, or Qt's D-Bus support is already gone at exit): nothing can
    // be delivered, and nothing is waited for.
    if (!QDBusConnection::sessionBus().isConnected()) {
        dropManagerRead();
        m_withdrawing.reset();
        return;
    }
    if (m_managerRead != nullptr) {
        QDBusPendingCall read = *m_managerRead;
        dropManagerRead();
        // Bounded by the call's own timeout; Qt's D-Bus thread receives the reply.
        read.waitForFinished();
        finishWithdrawal(read.reply());
    }
    if (!m_unconfirmed)
        return;
    m_unconfirmed = false;
    // The daemon handles a connection's messages in order: once it has answered this, it has
    // every earlier one, and delivers them whether or not we are still there.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(daemonCall(bus::GetIdMethod),
                                                                  QDBus::Block, RoundTripTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        platform::logWarning(
            QStringLiteral("The session bus did not confirm Keyhaven's last calls: %1")
                .arg(reply.errorMessage()));
    }
}

void SessionEnvironment::announce(const QString &authSocket)
{
    const QString previous = m_inherited.value(AuthSocketVariable);
    if (m_announced || previous.isEmpty() || previous == authSocket ||
        !acceptsConnections(previous))
        return;
    m_announced = true;
    platform::logLine(
        QStringLiteral("Another agent serves this session at %1; programs started from now on "
                       "use Keyhaven's agent at %2")
            .arg(previous, authSocket));
}

void SessionEnvironment::finishWithdrawal(const QDBusMessage &managerEnvironment)
{
    if (!m_withdrawing)
        return;
    const Assignments ours = *std::exchange(m_withdrawing, std::nullopt);

    // Which of our variables each place still holds.
    QStringList inManager;
    QStringList inDaemon = AgentVariables;
    if (managerEnvironment.type() == QDBusMessage::ReplyMessage) {
        const QStringList environment = qdbus_cast<QStringList>(
            managerEnvironment.arguments().value(0).value<QDBusVariant>().variant());
        for (const QString &name : AgentVariables) {
            if (environment.contains(name + QLatin1Char('=') + ours.value(name)))
                inManager << name;
        }
        // Where the manager took our values, it is the session's record (a bus daemon that works
        // with systemd passes its own updates on to it): a variable replaced there was replaced
        // for the whole session, and the daemon's copy is left alone too.
        if (m_managerPublish && m_managerPublish->isFinished() && !m_managerPublish->isError())
            inDaemon = inManager;
    } else if (!isNoOwner(QDBusError(managerEnvironment))) {
        platform::logWarning(
            QStringLiteral("Cannot read the environment of %1 (%2); withdrawing Keyhaven's "
                           "agent from it all the same")
                .arg(ManagerPlace, managerEnvironment.errorMessage()));
        inManager = AgentVariables;
    }
    m_managerPublish.reset();

    // The earlier agent comes back only as a whole: its pid never goes with another socket.
    const Assignments previous = previousAgent(ours);
    const auto restored = [&previous](const QStringList &names) {
        const bool withSocket = names.contains(AuthSocketVariable);
        Assignments values;
        for (const QString &name : names)
            values.insert(name, withSocket ? previous.value(name) : QString());
        return values;
    };

    // The daemon first: one that passes its updates on to the manager is then overridden there.
    if (!inDaemon.isEmpty())
        send(activationEnvironmentCall(restored(inDaemon)), WithdrawFailure.arg(DaemonPlace));
    if (inManager.isEmpty())
        return;
    const Assignments values = restored(inManager);
    Assignments putBack;
    QStringList unset;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().isEmpty())
            unset << it.key();
        else
            putBack.insert(it.key(), it.value());
    }
    if (!putBack.isEmpty()) {
        QDBusMessage set = managerCall(bus::SystemdManagerInterface, bus::SetEnvironmentMethod);
        set << asAssignments(putBack);
        send(set, WithdrawFailure.arg(ManagerPlace));
    }
    if (!unset.isEmpty()) {
        QDBusMessage clear = managerCall(bus::SystemdManagerInterface, bus::UnsetEnvironmentMethod);
        clear << unset;
        send(clear, WithdrawFailure.arg(ManagerPlace));
    }
}

// The agent that the session had before ours, when it still answers: none when this process
// inherited no agent, inherited our own socket (a left-over of an earlier run), or one that is
// gone.
SessionEnvironment::Assignments SessionEnvironment::previousAgent(const Assignments &ours) const
{
    const QString socket = m_inherited.value(AuthSocketVariable);
    if (socket.isEmpty() || socket == ours.value(AuthSocketVariable) || !acceptsConnections(socket))
        return {};
    Assignments previous{{AuthSocketVariable, socket}};
    const QString pid = m_inherited.value(AgentPidVariable);
    if (!pid.isEmpty())
        previous.insert(AgentPidVariable, pid);
    return previous;
}

void SessionEnvironment::dropManagerRead()
{
    if (m_managerRead == nullptr)
        return;
    m_managerRead->disconnect(this);
    m_managerRead->deleteLater();
    m_managerRead = nullptr;
}

QDBusPendingCall SessionEnvironment::send(const QDBusMessage &message, const QString &failure)
{
    const QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message);
    m_unconfirmed = true;
    const bool toManager = message.service() == bus::SystemdServiceName;
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [failure, toManager](QDBusPendingCallWatcher *finished) {
                // No manager on the bus is no failure: there is nothing to tell it.
                if (finished->isError() && !(toManager && isNoOwner(finished->error())))
                    platform::logWarning(failure.arg(finished->error().message()));
                finished->deleteLater();
            });
    return call;
}

} // namespace keyhaven::session
