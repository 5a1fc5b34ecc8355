/*
 * Helpers for tests that run under a real systemd user manager. An environment flag says whether
 * such a manager is present. `systemctl --user` runs as a child process, the manager's Environment
 * property is read over the session D-Bus, and a process's unit is taken from its cgroup file. The
 * functions keep no shared state and need no call order.
 */
#include "UserManager.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QtDebug>

namespace keyhaven::test {

bool underUserManager()
{
    return qEnvironmentVariableIsSet("KEYHAVEN_TEST_SYSTEMD");
}

std::optional<QString> systemctl(const QStringList &arguments)
{
    QProcess run;
    run.start(QStringLiteral("systemctl"), QStringList{QStringLiteral("--user")} + arguments);
    // Waits up to 60 seconds. A timeout, a crash and a nonzero exit code all give nullopt, with
    // the error output logged.
    if (!run.waitForFinished(60000) || run.exitStatus() != QProcess::NormalExit ||
        run.exitCode() != 0) {
        qWarning().noquote() << "systemctl --user" << arguments.join(QLatin1Char(' '))
                             << "failed:" << run.readAllStandardError();
        return std::nullopt;
    }
    return QString::fromUtf8(run.readAllStandardOutput());
}

QMap<QString, QString> managerEnvironment()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.systemd1.Manager") << QStringLiteral("Environment");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
    QMap<QString, QString> environment;
    // When the bus call fails the reply has no arguments, so the cast yields no entries and the
    // map comes back empty.
    const QStringList entries =
        qdbus_cast<QStringList>(reply.arguments().value(0).value<QDBusVariant>().variant());
    // Each entry has the form NAME=value and is split at its first '='. Later '=' signs stay in
    // the value, so "A=b=c" maps A to "b=c". For a repeated name, the last entry wins.
    for (const QString &entry : entries)
        environment.insert(entry.section(QLatin1Char('='), 0, 0),
                           entry.section(QLatin1Char('='), 1));
    return environment;
}

QString unitOfProcess(pid_t pid)
{
    QFile cgroup(QStringLiteral("/proc/%1/cgroup").arg(pid));
    if (!cgroup.open(QIODevice::ReadOnly))
        return {};
    // "0::/user.slice/.../app.slice/keyhaven.service": the last part of the path.
    const QString path = QString::fromUtf8(cgroup.readAll()).trimmed().section(QLatin1Char(':'), 2);
    // Takes the text after the last slash. A path with no slash is returned whole, and an empty
    // path gives an empty name.
    return path.section(QLatin1Char('/'), -1);
}

} // namespace keyhaven::test
