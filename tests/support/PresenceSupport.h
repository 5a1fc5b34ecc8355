#pragma once

// Lock sources for the tests of presence: a private system bus at the address that the session
// fixture gives (DBUS_SYSTEM_BUS_ADDRESS), and stand-ins for a screen saver and for logind.

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QVariant>

namespace keyhaven::test {

// A bus daemon listening where DBUS_SYSTEM_BUS_ADDRESS points; stopped when it goes.
class PrivateSystemBus
{
public:
    PrivateSystemBus() = default;
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus &) = delete;
    PrivateSystemBus &operator=(const PrivateSystemBus &) = delete;

    // True once it accepts connections.
    bool start();
    // A connection of this process's own to it, under `name`.
    QDBusConnection connect(const QString &name) const;

private:
    QProcess m_daemon;
    QString m_address;
};

// One stand-in (tests/session/presencepeer.cpp), killed when it goes.
class PresencePeer
{
public:
    // `program`: the stand-in's path. Screen savers use the session bus, logind the system bus.
    explicit PresencePeer(QString program) : m_program(std::move(program)) {}
    ~PresencePeer();
    PresencePeer(const PresencePeer &) = delete;
    PresencePeer &operator=(const PresencePeer &) = delete;

    // True once it owns its name.
    bool startScreenSaver(const QString &name, const QString &path);
    bool startLogind(const QDBusConnection &systemBus);

    // Asks it to act (SetActive, Lock, Unlock, SetLockedHint, Sleep, ActWhenRunning), and waits
    // for its answer: what it sent has reached the bus by then. False when it did not answer.
    bool act(const QString &method, const QVariantList &arguments = {});
    // The inhibitors it handed out that are still held; -1 when it did not answer.
    int inhibitorsHeld();

private:
    bool start(const QStringList &arguments);

    QString m_program;
    QString m_name;
    QDBusConnection m_bus{QString()};
    QProcess m_process;
};

} // namespace keyhaven::test
