// Stand-ins for the session's side of the bus, for the tests of the session's agent.
//
//   keyhaven_sessionpeer silent-manager
//       Owns org.freedesktop.systemd1 and answers no call at all, as a systemd user manager that
//       hangs: a fault that the real one cannot be made to show. Prints "ready" once the name is
//       its own, and runs until it is killed.
//
//   keyhaven_sessionpeer record FILE NAME
//       A program for the bus to start: writes its environment to FILE, one NAME=VALUE a line,
//       and what `ssh-add -l` lists with that environment to FILE.keys ("<not reached>" when
//       ssh-add found no agent), then takes NAME on the bus, which completes the start, and
//       exits.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusVirtualObject>
#include <QObject>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

#include <cstdio>

namespace {

// Takes every call, and answers none.
class SilentObject : public QDBusVirtualObject
{
    Q_OBJECT

public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override { return true; }
};

int runSilentManager()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    SilentObject manager;
    if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), &manager) ||
        !bus.registerService(QStringLiteral("org.freedesktop.systemd1"))) {
        std::fprintf(stderr, "keyhaven_sessionpeer: cannot serve on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

bool writeWhole(const QString &file, const QByteArray &contents)
{
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.write(contents);
    return out.commit();
}

// What ssh-add lists in this program's environment, as any program of the session would ask.
QByteArray listedKeys()
{
    QProcess sshAdd;
    sshAdd.setStandardInputFile(QProcess::nullDevice());
    sshAdd.start(QStringLiteral("ssh-add"), {QStringLiteral("-l")});
    // Exit status 1: an agent without keys; 2: no agent reached.
    if (!sshAdd.waitForFinished(10000) || sshAdd.exitStatus() != QProcess::NormalExit ||
        sshAdd.exitCode() > 1)
        return "<not reached>";
    return sshAdd.exitCode() == 0 ? sshAdd.readAllStandardOutput() : QByteArray();
}

int record(const QString &file, const QString &name)
{
    QByteArray environment;
    for (const QString &variable : QProcess::systemEnvironment())
        environment += variable.toUtf8() + '\n';
    if (!writeWhole(file, environment) || !writeWhole(file + QStringLiteral(".keys"), listedKeys()))
        return 1;
    return QDBusConnection::sessionBus().registerService(name) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == QLatin1String("silent-manager") && arguments.size() == 2)
        return runSilentManager();
    if (arguments.value(1) == QLatin1String("record") && arguments.size() == 4)
        return record(arguments.at(2), arguments.at(3));
    std::fprintf(stderr, "usage: keyhaven_sessionpeer silent-manager | record FILE NAME\n");
    return 2;
}

#include "sessionpeer.moc"
