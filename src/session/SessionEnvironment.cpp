#include "SessionEnvironment.h"

#include "SessionBus.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "posix/SessionGiveBack.h"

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
    Q_EMIT published(ours, inheritedAgent());
    send(activationEnvironmentCall(ours), PublishFailure.arg(DaemonPlace));
    QDBusMessage set = managerCall(bus::SystemdManagerInterface, bus::SetEnvironmentMethod);
    set << asAssignments(ours);
    m_managerPublish =
        std::make_unique<QDBusPendingCall>(send(set, PublishFailure.arg(ManagerPlace)));
    auto *took = new QDBusPendingCallWatcher(*m_managerPublish, this);
    connect(took, &QDBusPendingCallWatcher::finished, this,
            [this, generation = ++m_publishGeneration](QDBusPendingCallWatcher *call) {
                // Only for the values still published: a later publish or a withdrawal replaced
                // these.
                if (!call->isError() && m_published && generation == m_publishGeneration)
                    Q_EMIT managerTookPublished();
                call->deleteLater();
            });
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
        if (std::exchange(m_withdrawing, std::nullopt))
            Q_EMIT withdrawn();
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

namespace {

posix::AgentVariables toVariables(const QMap<QString, QString> &values)
{
    posix::AgentVariables variables;
    for (auto it = values.begin(); it != values.end(); ++it)
        variables.emplace(it.key().toStdString(), it.value().toStdString());
    return variables;
}

QMap<QString, QString> fromVariables(const posix::AgentVariables &variables)
{
    QMap<QString, QString> values;
    for (const auto &[name, value] : variables)
        values.insert(QString::fromStdString(name), QString::fromStdString(value));
    return values;
}

QStringList fromStrings(const std::vector<std::string> &strings)
{
    QStringList list;
    for (const std::string &string : strings)
        list << QString::fromStdString(string);
    return list;
}

} // namespace

void SessionEnvironment::finishWithdrawal(const QDBusMessage &managerEnvironment)
{
    if (!m_withdrawing)
        return;
    posix::GiveBackFacts facts;
    facts.ours = toVariables(*std::exchange(m_withdrawing, std::nullopt));
    facts.previous = posix::previousAgent(toVariables(inheritedAgent()), facts.ours);
    if (managerEnvironment.type() == QDBusMessage::ReplyMessage) {
        facts.managerRead = posix::ManagerRead::Read;
        for (const QString &entry : qdbus_cast<QStringList>(
                 managerEnvironment.arguments().value(0).value<QDBusVariant>().variant()))
            facts.managerEnvironment.push_back(entry.toStdString());
        facts.managerTookOurs =
            m_managerPublish && m_managerPublish->isFinished() && !m_managerPublish->isError();
    } else if (isNoOwner(QDBusError(managerEnvironment))) {
        facts.managerRead = posix::ManagerRead::NoManager;
    } else {
        facts.managerRead = posix::ManagerRead::Failed;
        platform::logWarning(
            QStringLiteral("Cannot read the environment of %1 (%2); withdrawing Keyhaven's "
                           "agent from it all the same")
                .arg(ManagerPlace, managerEnvironment.errorMessage()));
    }
    m_managerPublish.reset();

    const posix::GiveBack plan = posix::planGiveBack(facts);
    // The daemon first: one that passes its updates on to the manager is then overridden there.
    if (plan.daemon)
        send(activationEnvironmentCall(fromVariables(*plan.daemon)),
             WithdrawFailure.arg(DaemonPlace));
    if (!plan.managerSet.empty()) {
        QDBusMessage set = managerCall(bus::SystemdManagerInterface, bus::SetEnvironmentMethod);
        set << fromStrings(plan.managerSet);
        send(set, WithdrawFailure.arg(ManagerPlace));
    }
    if (!plan.managerUnset.empty()) {
        QDBusMessage clear = managerCall(bus::SystemdManagerInterface, bus::UnsetEnvironmentMethod);
        clear << fromStrings(plan.managerUnset);
        send(clear, WithdrawFailure.arg(ManagerPlace));
    }
    Q_EMIT withdrawn();
}

// SSH_AUTH_SOCK and SSH_AGENT_PID as this process inherited them, those that are set.
SessionEnvironment::Assignments SessionEnvironment::inheritedAgent() const
{
    Assignments inherited;
    for (const QString &name : AgentVariables) {
        if (m_inherited.contains(name))
            inherited.insert(name, m_inherited.value(name));
    }
    return inherited;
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
