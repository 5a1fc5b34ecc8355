// Stand-ins for the session's side of the bus, for the tests of the session's agent.
//
//   keyhaven_sessionpeer manager
//       Owns org.freedesktop.systemd1 and keeps an environment as the systemd user manager does
//       (SetEnvironment, UnsetEnvironment, the Environment property). Every call it gets is kept,
//       and org.keyhaven.test.Calls.Calls at /org/keyhaven/test hands them out. Prints "ready"
//       once the name is its own, and runs until it is killed.
//
//   keyhaven_sessionpeer record FILE NAME
//       A program for the bus to start: writes its environment to FILE, one NAME=VALUE a line,
//       and what `ssh-add -l` lists with that environment to FILE.keys ("<not reached>" when
//       ssh-add found no agent), then takes NAME on the bus, which completes the start, and
//       exits.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

#include <cstdio>

namespace {

class Manager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
    Q_PROPERTY(QStringList Environment READ environment)

public:
    QStringList environment() const { return m_environment; }
    QStringList calls;

public Q_SLOTS:
    void SetEnvironment(const QStringList &assignments)
    {
        calls << QStringLiteral("SetEnvironment ") + assignments.join(QLatin1Char(' '));
        for (const QString &assignment : assignments) {
            unset(assignment.section(QLatin1Char('='), 0, 0));
            m_environment << assignment;
        }
    }

    // A name, or NAME=VALUE to unset the variable only while it has that value.
    void UnsetEnvironment(const QStringList &names)
    {
        calls << QStringLiteral("UnsetEnvironment ") + names.join(QLatin1Char(' '));
        for (const QString &name : names) {
            if (name.contains(QLatin1Char('=')))
                m_environment.removeAll(name);
            else
                unset(name);
        }
    }

private:
    void unset(const QString &name)
    {
        m_environment.removeIf(
            [&](const QString &entry) { return entry.startsWith(name + QLatin1Char('=')); });
    }

    QStringList m_environment;
};

class CallLog : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.keyhaven.test.Calls")

public:
    explicit CallLog(const Manager &manager) : m_manager(manager) {}

public Q_SLOTS:
    QStringList Calls() { return m_manager.calls; }

private:
    const Manager &m_manager;
};

int runManager()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    Manager manager;
    CallLog log(manager);
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/systemd1"), &manager,
                            QDBusConnection::ExportAllSlots |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerObject(QStringLiteral("/org/keyhaven/test"), &log,
                            QDBusConnection::ExportAllSlots) ||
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
    if (arguments.value(1) == QLatin1String("manager") && arguments.size() == 2)
        return runManager();
    if (arguments.value(1) == QLatin1String("record") && arguments.size() == 4)
        return record(arguments.at(2), arguments.at(3));
    std::fprintf(stderr, "usage: keyhaven_sessionpeer manager | record FILE NAME\n");
    return 2;
}

#include "sessionpeer.moc"
