#include "PresenceSupport.h"

#include <QDBusMessage>
#include <QProcessEnvironment>

#include <csignal>

namespace keyhaven::test {
namespace {

const QString TestPath = QStringLiteral("/org/keyhaven/test");
const QString TestInterface = QStringLiteral("org.keyhaven.test.Presence");

// Returns at once for a process that never started or has already ended.
void kill(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(10000);
}

bool waitForLine(QProcess &process, const QByteArray &line)
{
    // Waits for a whole line, since data may arrive in pieces; false after 20 s with nothing new.
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(20000))
            return false;
    }
    return process.readLine() == line;
}

} // namespace

PrivateSystemBus::~PrivateSystemBus()
{
    kill(m_daemon);
}

bool PrivateSystemBus::start()
{
    m_address =
        QProcessEnvironment::systemEnvironment().value(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"));
    // Only a unix path address is accepted; an unset variable (empty) or any other kind fails
    // without starting a daemon.
    if (!m_address.startsWith(QLatin1String("unix:path=")))
        return false;
    m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --print-address=1 writes the address to standard output, which is read below to confirm that
    // it listens.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--nopidfile"), QStringLiteral("--address=") + m_address,
                    QStringLiteral("--print-address=1")});
    // It prints its address once it listens.
    return m_daemon.waitForStarted() && m_daemon.waitForReadyRead(20000) &&
           m_daemon.readLine().startsWith(m_address.toUtf8());
}

QDBusConnection PrivateSystemBus::connect(const QString &name) const
{
    return QDBusConnection::connectToBus(m_address, name);
}

PresencePeer::~PresencePeer()
{
    kill(m_process);
}

bool PresencePeer::startScreenSaver(const QString &name, const QString &path)
{
    m_name = name;
    m_bus = QDBusConnection::sessionBus();
    return start({QStringLiteral("screensaver"), name, path});
}

bool PresencePeer::startLogind(const QDBusConnection &systemBus)
{
    m_name = QStringLiteral("org.freedesktop.login1");
    m_bus = systemBus;
    return start({QStringLiteral("logind")});
}

bool PresencePeer::start(const QStringList &arguments)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(m_program, arguments);
    // The peer's first line must be exactly "ready\n"; any other line counts as failure.
    return m_process.waitForStarted() && waitForLine(m_process, "ready\n");
}

bool PresencePeer::act(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(m_name, TestPath, TestInterface, method);
    call.setArguments(arguments);
    // Blocks for up to 20 s; an error reply or a timeout gives false.
    return m_bus.call(call, QDBus::Block, 20000).type() == QDBusMessage::ReplyMessage;
}

int PresencePeer::inhibitorsHeld()
{
    const QDBusMessage reply =
        m_bus.call(QDBusMessage::createMethodCall(m_name, TestPath, TestInterface,
                                                  QStringLiteral("InhibitorsHeld")),
                   QDBus::Block, 20000);
    // An error or no answer gives -1; a reply with no arguments gives 0, since value(0) is then an
    // invalid variant.
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toInt() : -1;
}

} // namespace keyhaven::test
