#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

namespace keyhaven::session {

class PresenceSources;

// The names of the lock sources on the buses.
namespace presence {
// ActiveChanged(b) on the session bus, from the owner of either name, on any path.
inline const QString FreedesktopScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
inline const QString GnomeScreenSaver = QStringLiteral("org.gnome.ScreenSaver");
inline const QString ActiveChangedSignal = QStringLiteral("ActiveChanged");
inline const QString GetActiveMethod = QStringLiteral("GetActive");

// logind on the system bus: the session's Lock and Unlock signals and its LockedHint, and the
// manager's PrepareForSleep(b), which a delay inhibitor holds up until the keys are gone.
inline const QString LogindService = QStringLiteral("org.freedesktop.login1");
inline const QString LogindPath = QStringLiteral("/org/freedesktop/login1");
inline const QString LogindManager = QStringLiteral("org.freedesktop.login1.Manager");
inline const QString LogindSession = QStringLiteral("org.freedesktop.login1.Session");
inline const QString GetSessionMethod = QStringLiteral("GetSession");
inline const QString InhibitMethod = QStringLiteral("Inhibit");
inline const QString PrepareForSleepSignal = QStringLiteral("PrepareForSleep");
inline const QString LockSignal = QStringLiteral("Lock");
inline const QString UnlockSignal = QStringLiteral("Unlock");
inline const QString LockedHintProperty = QStringLiteral("LockedHint");
// The caller's own session, or the user's graphical one when the caller has none (a program
// that the user's service manager started).
inline const QString AutoSession = QStringLiteral("auto");
} // namespace presence

// Tells whether the user is at the session: locked while a screen saver says it is active, while
// logind says the session is locked, and while the machine sleeps. The sources are listened to
// on a thread of the monitor's own, so that a lock is seen while the main thread is held (keys
// being loaded): isLocked() turns at once, lockedChanged() follows on the monitor's thread.
class PresenceMonitor : public QObject
{
    Q_OBJECT

public:
    using BusFactory = std::function<QDBusConnection()>;
    // Whether the monitor holds the machine's sleep up (a delay inhibitor) until the receivers of
    // lockedChanged() have returned.
    enum class Sleep { HeldForReceivers, NotHeld };

    // Each bus is asked for once, at start(), on the monitor's thread; a bus that is not
    // connected leaves its sources out.
    PresenceMonitor(BusFactory sessionBus, BusFactory systemBus,
                    Sleep sleep = Sleep::HeldForReceivers, QObject *parent = nullptr);
    // The session's own buses.
    static BusFactory sessionBus();
    static BusFactory systemBus();
    ~PresenceMonitor() override;
    PresenceMonitor(const PresenceMonitor &) = delete;
    PresenceMonitor &operator=(const PresenceMonitor &) = delete;

    // Starts listening; ready() follows.
    void start();
    bool isReady() const { return m_ready; }

    // The latest state any source gave, from any thread.
    bool isLocked() const { return m_locked.load(); }
    // The same, for waits that look at it between slices.
    const std::atomic_bool &lockFlag() const { return m_locked; }

Q_SIGNALS:
    // Every source is listened to (or known to be absent): a change from now on is seen.
    void ready();
    // The session was locked or is going to sleep (true), or is back (false). When the machine
    // is about to sleep, it waits for the receivers of this signal: connect them directly.
    void lockedChanged(bool locked);

private:
    void onStateChanged(bool locked);
    void onSleepAnnounced();

    QThread m_thread;
    PresenceSources *m_sources = nullptr; // lives on m_thread, deleted after it has ended
    std::atomic_bool m_locked{false};
    bool m_announced = false; // what lockedChanged() said last
    bool m_ready = false;
};

} // namespace keyhaven::session
