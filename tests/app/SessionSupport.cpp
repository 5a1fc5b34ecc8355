/*
 * Helpers for session tests that work over the D-Bus session bus: they pick the agent variables
 * out of an environment, push them to the bus's activation environment, and set or unset them in
 * the systemd manager. ActivatedProgram writes a service file into the folder named by
 * KEYHAVEN_TEST_SERVICE_DIR, asks the bus to start it, and reads back the environment the started
 * program recorded. SilentManager and OtherAgent run child processes and wait until each one
 * reports that it is ready; stop kills them when their objects are destroyed.
 */
#include "SessionSupport.h"

#include "session/SessionBus.h"
#include "support/TestSupport.h"
#include "support/UserManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QFile>

namespace keyhaven::test {
namespace {

// Bus name of the service ActivatedProgram writes and starts.
const QString ActivatedName = QStringLiteral("org.keyhaven.test.Activated");
// What StartServiceByName answers when it has started a new instance.
constexpr uint StartedNow = 1;

// Builds a call to the systemd manager's service name and object path on the given interface.
QDBusMessage managerCall(const QString &interface, const QString &method)
{
    return QDBusMessage::createMethodCall(session::bus::SystemdServiceName,
                                          session::bus::SystemdObjectPath, interface, method);
}

// Kills and then waits, so the child has ended when its owner is destroyed; a process that is not
// running is left alone.
void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished();
}

} // namespace

// Only variables that are present are copied, so a missing one stays missing rather than becoming
// empty.
Environment agentVariables(const Environment &environment)
{
    Environment variables;
    for (const QString &name : {QStringLiteral("SSH_AUTH_SOCK"), QStringLiteral("SSH_AGENT_PID")}) {
        if (environment.contains(name))
            variables.insert(name, environment.value(name));
    }
    return variables;
}

bool updateActivationEnvironment(const Environment &variables)
{
    // The static local registers Environment once, before QVariant::fromValue needs it for
    // marshalling.
    static const QMetaType registered = qDBusRegisterMetaType<Environment>();
    Q_UNUSED(registered);
    QDBusMessage update = QDBusMessage::createMethodCall(
        session::bus::DaemonServiceName, session::bus::DaemonObjectPath,
        session::bus::DaemonInterfaceName, session::bus::UpdateActivationEnvironmentMethod);
    update << QVariant::fromValue(variables);
    // Success means the bus sent a reply, not an error.
    return QDBusConnection::sessionBus().call(update).type() == QDBusMessage::ReplyMessage;
}

ActivatedProgram::ActivatedProgram()
{
    const QString folder = qEnvironmentVariable("KEYHAVEN_TEST_SERVICE_DIR");
    // Without the folder or a valid temporary folder, m_serviceFile stays empty and the destructor
    // does nothing.
    if (folder.isEmpty() || !m_dir.isValid())
        return;
    m_serviceFile = folder + QLatin1Char('/') + ActivatedName + QStringLiteral(".service");
    QFile service(m_serviceFile);
    if (!service.open(QIODevice::WriteOnly))
        return;
    // The service runs the session peer with "record", the output path and the name; the paths are
    // in single quotes so blanks in them survive.
    service.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec='%2' record '%3' %1\n")
                      .arg(ActivatedName, QStringLiteral(KEYHAVEN_SESSION_PEER),
                           m_dir.filePath(QStringLiteral("environment")))
                      .toUtf8());
}

ActivatedProgram::~ActivatedProgram()
{
    if (m_serviceFile.isEmpty())
        return;
    QFile::remove(m_serviceFile);
    // The last instance exits by itself once it has the name; it is not left behind.
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    // Waits until the name is released, so the next test does not find this program still
    // registered.
    waitUntil([&] { return !bus->isServiceRegistered(ActivatedName).value(); });
}

std::optional<Environment> ActivatedProgram::start()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The instance started before takes the name and exits; the bus starts a new one only once
    // it has gone.
    if (!waitUntil([&] { return !bus.interface()->isServiceRegistered(ActivatedName).value(); }))
        return std::nullopt;
    const QString output = m_dir.filePath(QStringLiteral("environment"));
    // Old results are removed so a failed start cannot return what an earlier instance wrote.
    QFile::remove(output);
    QFile::remove(output + QStringLiteral(".keys"));
    QDBusMessage call = QDBusMessage::createMethodCall(
        session::bus::DaemonServiceName, session::bus::DaemonObjectPath,
        session::bus::DaemonInterfaceName, QStringLiteral("StartServiceByName"));
    call << ActivatedName << 0u;
    const QDBusMessage reply = bus.call(call);
    // Only StartedNow counts; any other answer means the bus started no new instance, and that is
    // a failure.
    if (reply.type() != QDBusMessage::ReplyMessage ||
        reply.arguments().value(0).toUInt() != StartedNow) {
        qWarning() << "The bus did not start the program:" << reply;
        return std::nullopt;
    }
    QFile file(output);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Environment environment;
    // Each line is split at its first '='; lines with no name before it are skipped, and "A=b=c"
    // gives A the value "b=c".
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            environment.insert(QString::fromUtf8(line.left(equals)),
                               QString::fromUtf8(line.mid(equals + 1)));
    }
    return environment;
}

// Returns the marker when the keys file is absent, so the caller still gets something to show.
QString ActivatedProgram::listedKeys() const
{
    QFile file(m_dir.filePath(QStringLiteral("environment.keys")));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<not recorded>");
    return QString::fromUtf8(file.readAll());
}

bool setManagerEnvironment(const QStringList &assignments)
{
    QDBusMessage set =
        managerCall(session::bus::SystemdManagerInterface, session::bus::SetEnvironmentMethod);
    set << assignments;
    return QDBusConnection::sessionBus().call(set).type() == QDBusMessage::ReplyMessage;
}

// Removes both agent variables from the manager's environment in one call.
bool clearManagerAgent()
{
    QDBusMessage unset =
        managerCall(session::bus::SystemdManagerInterface, session::bus::UnsetEnvironmentMethod);
    unset << QStringList{AuthSock, AgentPid};
    return QDBusConnection::sessionBus().call(unset).type() == QDBusMessage::ReplyMessage;
}

SilentManager::~SilentManager()
{
    stop(m_process);
}

bool SilentManager::start()
{
    // The child's error output goes to the test's own, so its complaints show in the log.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(KEYHAVEN_SESSION_PEER), {QStringLiteral("silent-manager")});
    if (!m_process.waitForStarted())
        return false;
    // Each wait for output may take up to 20000; a line other than "ready" means the manager did
    // not come up.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(20000))
            return false;
    }
    return m_process.readLine() == "ready\n";
}

OtherAgent::~OtherAgent()
{
    stop(m_process);
}

bool OtherAgent::start()
{
    if (!m_dir.isValid())
        return false;
    // In the foreground (-D) it stays this process's child; it prints its variables once it
    // listens.
    m_process.start(QStringLiteral("/usr/bin/ssh-agent"),
                    {QStringLiteral("-D"), QStringLiteral("-a"), socket()});
    if (!m_process.waitForStarted())
        return false;
    QByteArray output;
    // Reads until the agent has printed its socket variable, which shows it is listening on
    // socket().
    while (!output.contains("SSH_AUTH_SOCK=")) {
        if (!m_process.waitForReadyRead(20000))
            return false;
        output += m_process.readAllStandardOutput();
    }
    return true;
}

} // namespace keyhaven::test
