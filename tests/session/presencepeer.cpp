// Stand-ins for the lock sources of a desktop session, for the tests of the presence monitor.
//
//   keyhaven_presencepeer screensaver NAME PATH
//       Owns NAME (org.freedesktop.ScreenSaver, org.gnome.ScreenSaver) on the session bus, emits
//       NAME.ActiveChanged(b) on PATH when asked, and answers GetActive there.
//
//   keyhaven_presencepeer logind
//       Owns org.freedesktop.login1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS): the manager's
//       GetSession (one session, whatever is asked) and Inhibit (a pipe's write end, whose closing
//       it notices), its PrepareForSleep(b) signal, and the session's Lock and Unlock signals and
//       its LockedHint property with PropertiesChanged.
//
// Both answer, at /org/keyhaven/test on the same bus, org.keyhaven.test.Presence:
//   SetActive(b)            the screen saver's ActiveChanged
//   Lock(), Unlock()        the session's signals
//   SetLockedHint(b)        the property, and its PropertiesChanged
//   Sleep(b)                PrepareForSleep
//   InhibitorsHeld() -> i   the inhibitors handed out whose holders have not closed them
//   ActWhenRunning(s text, s method, b arg)
//                           runs `method` (one of the above) once a process whose command line
//                           holds `text` runs on the machine; returns at once
// Prints "ready" once the name is its own, and runs until it is killed.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

const QString TestPath = QStringLiteral("/org/keyhaven/test");
const QString TestInterface = QStringLiteral("org.keyhaven.test.Presence");
const QString LogindPath = QStringLiteral("/org/freedesktop/login1");
const QString SessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");
const QString ManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString SessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

bool processRunningWith(const QByteArray &text)
{
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &pid : pids) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text))
            return true;
    }
    return false;
}

class Peer : public QDBusVirtualObject
{
public:
    Peer(QDBusConnection bus, QString screenSaver, QString screenSaverPath)
        : m_bus(std::move(bus)), m_screenSaver(std::move(screenSaver)),
          m_screenSaverPath(std::move(screenSaverPath))
    {}

    QString introspect(const QString &) const override { return QString(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        const QString member = message.member();
        const QVariantList args = message.arguments();
        if (message.path() == TestPath && message.interface() == TestInterface) {
            if (member == QLatin1String("ActWhenRunning")) {
                watchFor(args.value(0).toString().toUtf8(), args.value(1).toString(),
                         args.value(2).toBool());
                return reply(message, {});
            }
            if (member == QLatin1String("InhibitorsHeld"))
                return reply(message, {inhibitorsHeld()});
            act(member, args.value(0).toBool());
            return reply(message, {});
        }
        if (message.path() == LogindPath && message.interface() == ManagerInterface) {
            if (member == QLatin1String("GetSession"))
                return reply(message, {QVariant::fromValue(QDBusObjectPath(SessionPath))});
            if (member == QLatin1String("Inhibit"))
                return reply(message, {QVariant::fromValue(inhibitor())});
        }
        if (message.path() == m_screenSaverPath && message.interface() == m_screenSaver &&
            member == QLatin1String("GetActive")) {
            return reply(message, {m_active});
        }
        if (message.path() == SessionPath && message.interface() == PropertiesInterface &&
            member == QLatin1String("Get")) {
            return reply(message, {QVariant::fromValue(QDBusVariant(m_lockedHint))});
        }
        return false;
    }

private:
    bool reply(const QDBusMessage &message, const QVariantList &values)
    {
        return m_bus.send(message.createReply(values));
    }

    void emitSignal(const QString &path, const QString &interface, const QString &name,
                    const QVariantList &values)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, name);
        signal.setArguments(values);
        m_bus.send(signal);
    }

    void act(const QString &member, bool value)
    {
        if (member == QLatin1String("SetActive")) {
            m_active = value;
            emitSignal(m_screenSaverPath, m_screenSaver, QStringLiteral("ActiveChanged"), {value});
        } else if (member == QLatin1String("Lock") || member == QLatin1String("Unlock")) {
            emitSignal(SessionPath, SessionInterface, member, {});
        } else if (member == QLatin1String("SetLockedHint")) {
            m_lockedHint = value;
            emitSignal(SessionPath, PropertiesInterface, QStringLiteral("PropertiesChanged"),
                       {SessionInterface, QVariantMap{{QStringLiteral("LockedHint"), value}},
                        QStringList()});
        } else if (member == QLatin1String("Sleep")) {
            emitSignal(LogindPath, ManagerInterface, QStringLiteral("PrepareForSleep"), {value});
        }
    }

    void watchFor(const QByteArray &text, const QString &member, bool value)
    {
        auto *timer = new QTimer(this->parent());
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, timer, [=, this] {
            if (!processRunningWith(text))
                return;
            timer->stop();
            timer->deleteLater();
            act(member, value);
        });
        timer->start();
    }

    QDBusUnixFileDescriptor inhibitor()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        QDBusUnixFileDescriptor handed(ends[1]); // a copy
        ::close(ends[1]);
        m_inhibitors.push_back(ends[0]);
        return handed;
    }

    int inhibitorsHeld()
    {
        int held = 0;
        for (int fd : m_inhibitors) {
            pollfd ready{fd, POLLIN, 0};
            // The read end sees the end of the pipe once every copy of the write end is closed.
            if (::poll(&ready, 1, 0) == 0)
                ++held;
        }
        return held;
    }

    QDBusConnection m_bus;
    QString m_screenSaver;
    QString m_screenSaverPath;
    bool m_lockedHint = false;
    bool m_active = false;
    std::vector<int> m_inhibitors;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    QDBusConnection bus = mode == QLatin1String("logind") ? QDBusConnection::systemBus()
                                                          : QDBusConnection::sessionBus();
    QString name;
    QString path;
    if (mode == QLatin1String("screensaver") && args.size() == 4) {
        name = args.at(2);
        path = args.at(3);
    } else if (mode == QLatin1String("logind")) {
        name = QStringLiteral("org.freedesktop.login1");
    } else {
        std::fputs("usage: keyhaven_presencepeer screensaver NAME PATH | logind\n", stderr);
        return 2;
    }
    if (!bus.isConnected()) {
        std::fputs("keyhaven_presencepeer: no bus\n", stderr);
        return 1;
    }
    Peer peer(bus, name, path);
    peer.setParent(&app);
    if (!bus.registerVirtualObject(QStringLiteral("/"), &peer, QDBusConnection::SubPath) ||
        !bus.registerService(name)) {
        std::fputs("keyhaven_presencepeer: the name is taken\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
