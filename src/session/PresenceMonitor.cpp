#include "PresenceMonitor.h"

#include "SessionBus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QMap>
#include <QVariantMap>

namespace keyhaven::session {

using namespace presence;

// The listening half of the monitor, on the monitor's thread: every source's latest word, and the
// delay inhibitor that holds a sleep up until the keys are gone.
class PresenceSources : public QObject
{
    Q_OBJECT

public:
    PresenceSources(PresenceMonitor::BusFactory sessionBus, PresenceMonitor::BusFactory systemBus,
                    bool holdsSleep, std::atomic_bool &locked)
        : m_sessionFactory(std::move(sessionBus)), m_systemFactory(std::move(systemBus)),
          m_holdsSleep(holdsSleep), m_locked(locked)
    {}

    void begin()
    {
        m_sessionBus = m_sessionFactory();
        if (!m_sessionBus.isConnected()) {
            partDone();
            listenToLogind();
            return;
        }
        for (const QString &name : {FreedesktopScreenSaver, GnomeScreenSaver}) {
            // Any path: each desktop has its own. Only the name's owner is heard.
            m_sessionBus.connect(name, QString(), name, ActiveChangedSignal, this,
                                 SLOT(onScreenSaverActiveChanged(bool, QDBusMessage)));
            // Already locked at the start? Asked after the subscription, so that no change falls
            // in between; a screen saver that does not run is not started for this.
            QDBusMessage call =
                QDBusMessage::createMethodCall(name, ScreenSaverPath(name), name, GetActiveMethod);
            call.setAutoStartService(false);
            whenAnswered(m_sessionBus.asyncCall(call), [this, name](const QDBusMessage &reply) {
                if (reply.type() == QDBusMessage::ReplyMessage &&
                    reply.arguments().value(0).toBool() && !m_screenSavers.contains(name)) {
                    m_screenSavers[name] = true;
                    update();
                }
            });
        }
        // The bus has taken the subscriptions once it answers a later call.
        afterRoundTrip(m_sessionBus, [this] { partDone(); });
        listenToLogind();
    }

    // The keys are gone (or were not to be removed): the machine may sleep.
    void releaseSleepDelay() { m_sleepDelay = QDBusUnixFileDescriptor(); }

    // The object on which each screen saver answers GetActive.
    static QString ScreenSaverPath(const QString &name)
    {
        return name == GnomeScreenSaver ? QStringLiteral("/org/gnome/ScreenSaver")
                                        : QStringLiteral("/org/freedesktop/ScreenSaver");
    }

Q_SIGNALS:
    void stateChanged(bool locked);
    void sleepAnnounced();
    void ready();

private Q_SLOTS:
    void onScreenSaverActiveChanged(bool active, const QDBusMessage &message)
    {
        m_screenSavers[message.interface()] = active;
        update();
    }
    void onSessionLock() { setSessionLocked(true); }
    void onSessionUnlock() { setSessionLocked(false); }
    void onSessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                    const QStringList &)
    {
        if (interface == LogindSession && changed.contains(LockedHintProperty))
            setSessionLocked(changed.value(LockedHintProperty).toBool());
    }
    void onPrepareForSleep(bool start)
    {
        m_sleeping = start;
        update();
        if (start)
            Q_EMIT sleepAnnounced();
        else
            takeSleepDelay([] {});
    }

private:
    void setSessionLocked(bool locked)
    {
        m_sessionLocked = locked;
        update();
    }

    void update()
    {
        bool locked = m_sessionLocked || m_sleeping;
        for (bool active : std::as_const(m_screenSavers))
            locked = locked || active;
        if (locked == m_locked.load())
            return;
        m_locked.store(locked);
        Q_EMIT stateChanged(locked);
    }

    void partDone()
    {
        if (--m_partsLeft == 0)
            Q_EMIT ready();
    }

    // Calls `then` once the bus has answered a call made now, or failed to.
    void afterRoundTrip(QDBusConnection &bus, std::function<void()> then)
    {
        const QDBusMessage call =
            QDBusMessage::createMethodCall(bus::DaemonServiceName, bus::DaemonObjectPath,
                                           bus::DaemonInterfaceName, bus::GetIdMethod);
        whenAnswered(bus.asyncCall(call),
                     [then = std::move(then)](const QDBusMessage &) { then(); });
    }

    void whenAnswered(const QDBusPendingCall &pending,
                      std::function<void(const QDBusMessage &)> answered)
    {
        auto *watcher = new QDBusPendingCallWatcher(pending, this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [answered = std::move(answered)](QDBusPendingCallWatcher *finished) {
                    finished->deleteLater();
                    answered(finished->reply());
                });
    }

    void listenToLogind()
    {
        m_systemBus = m_systemFactory();
        if (!m_systemBus.isConnected()) {
            partDone();
            return;
        }
        m_systemBus.connect(LogindService, LogindPath, LogindManager, PrepareForSleepSignal, this,
                            SLOT(onPrepareForSleep(bool)));
        takeSleepDelay([this] { findSession(); });
    }

    void takeSleepDelay(std::function<void()> then)
    {
        if (!m_holdsSleep) {
            then();
            return;
        }
        QDBusMessage call =
            QDBusMessage::createMethodCall(LogindService, LogindPath, LogindManager, InhibitMethod);
        call << QStringLiteral("sleep") << QStringLiteral("Keyhaven")
             << QStringLiteral("Removes the SSH keys from the agent before the machine sleeps")
             << QStringLiteral("delay");
        whenAnswered(m_systemBus.asyncCall(call), [this, then = std::move(then)](
                                                      const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                m_sleepDelay = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
            then();
        });
    }

    void findSession()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(LogindService, LogindPath, LogindManager,
                                                           GetSessionMethod);
        call << AutoSession;
        whenAnswered(m_systemBus.asyncCall(call), [this](const QDBusMessage &reply) {
            const QString path =
                reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                    ? qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path()
                    : QString();
            if (path.isEmpty()) {
                // No session of this user: sleep alone is watched.
                afterRoundTrip(m_systemBus, [this] { partDone(); });
                return;
            }
            listenToSession(path);
        });
    }

    void listenToSession(const QString &path)
    {
        m_systemBus.connect(LogindService, path, LogindSession, LockSignal, this,
                            SLOT(onSessionLock()));
        m_systemBus.connect(LogindService, path, LogindSession, UnlockSignal, this,
                            SLOT(onSessionUnlock()));
        m_systemBus.connect(LogindService, path, bus::PropertiesInterface,
                            QStringLiteral("PropertiesChanged"), this,
                            SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
        // Subscribed before it is read, so that no change falls in between.
        QDBusMessage call = QDBusMessage::createMethodCall(
            LogindService, path, bus::PropertiesInterface, bus::GetPropertyMethod);
        call << LogindSession << LockedHintProperty;
        whenAnswered(m_systemBus.asyncCall(call), [this](const QDBusMessage &reply) {
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                const QVariant value =
                    qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
                if (value.toBool())
                    setSessionLocked(true);
            }
            partDone();
        });
    }

    PresenceMonitor::BusFactory m_sessionFactory;
    PresenceMonitor::BusFactory m_systemFactory;
    bool m_holdsSleep;
    QDBusConnection m_sessionBus{QString()};
    QDBusConnection m_systemBus{QString()};
    std::atomic_bool &m_locked;
    QMap<QString, bool> m_screenSavers; // by interface
    bool m_sessionLocked = false;
    bool m_sleeping = false;
    QDBusUnixFileDescriptor m_sleepDelay;
    int m_partsLeft = 2; // the session bus, logind
};

PresenceMonitor::BusFactory PresenceMonitor::sessionBus()
{
    return [] { return QDBusConnection::sessionBus(); };
}

PresenceMonitor::BusFactory PresenceMonitor::systemBus()
{
    return [] { return QDBusConnection::systemBus(); };
}

PresenceMonitor::PresenceMonitor(BusFactory sessionBus, BusFactory systemBus, Sleep sleep,
                                 QObject *parent)
    : QObject(parent), m_sources(new PresenceSources(std::move(sessionBus), std::move(systemBus),
                                                     sleep == Sleep::HeldForReceivers, m_locked))
{
    m_thread.setObjectName(QStringLiteral("presence"));
    m_sources->moveToThread(&m_thread);
    connect(m_sources, &PresenceSources::stateChanged, this, &PresenceMonitor::onStateChanged);
    connect(m_sources, &PresenceSources::sleepAnnounced, this, &PresenceMonitor::onSleepAnnounced);
    connect(m_sources, &PresenceSources::ready, this, [this] {
        m_ready = true;
        Q_EMIT ready();
    });
}

PresenceMonitor::~PresenceMonitor()
{
    m_thread.quit();
    m_thread.wait();
    delete m_sources;
}

void PresenceMonitor::start()
{
    if (m_thread.isRunning())
        return;
    m_thread.start();
    QMetaObject::invokeMethod(m_sources, &PresenceSources::begin, Qt::QueuedConnection);
}

void PresenceMonitor::onStateChanged(bool locked)
{
    // Each change in turn, also a lock and an unlock in quick succession: a lock may have cut a
    // loading short, which its unlock then makes good.
    if (locked == m_announced)
        return;
    m_announced = locked;
    Q_EMIT lockedChanged(locked);
}

void PresenceMonitor::onSleepAnnounced()
{
    // The receivers of lockedChanged() have done their work (they run directly, and the change
    // that the sleep brought came before this): the machine may go to sleep.
    QMetaObject::invokeMethod(m_sources, &PresenceSources::releaseSleepDelay, Qt::QueuedConnection);
}

} // namespace keyhaven::session

#include "PresenceMonitor.moc"
