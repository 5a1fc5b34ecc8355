#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace keyhaven::platform {

// The names under which Keyhaven answers on the session bus.
namespace bus {
inline const QString ServiceName = QStringLiteral("org.keyhaven.Keyhaven");
inline const QString ObjectPath = QStringLiteral("/org/keyhaven/Keyhaven");
inline const QString InterfaceName = QStringLiteral("org.keyhaven.Keyhaven");
inline const QString ConfigureMethod = QStringLiteral("Configure");

// The bus daemon itself, which keeps the environment of the programs it starts.
inline const QString DaemonServiceName = QStringLiteral("org.freedesktop.DBus");
inline const QString DaemonObjectPath = QStringLiteral("/org/freedesktop/DBus");
inline const QString DaemonInterfaceName = QStringLiteral("org.freedesktop.DBus");
inline const QString UpdateActivationEnvironmentMethod =
    QStringLiteral("UpdateActivationEnvironment");
inline const QString GetIdMethod = QStringLiteral("GetId");

// The systemd user manager, which keeps the environment of the units it starts.
inline const QString SystemdServiceName = QStringLiteral("org.freedesktop.systemd1");
inline const QString SystemdObjectPath = QStringLiteral("/org/freedesktop/systemd1");
inline const QString SystemdManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
inline const QString SetEnvironmentMethod = QStringLiteral("SetEnvironment");
inline const QString UnsetEnvironmentMethod = QStringLiteral("UnsetEnvironment");
inline const QString EnvironmentProperty = QStringLiteral("Environment");

inline const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString GetPropertyMethod = QStringLiteral("Get");
} // namespace bus

// The object exported on the session bus; each method hands over to its handler and returns
// at once.
class ScriptingObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.keyhaven.Keyhaven")

public:
    explicit ScriptingObject(std::function<void()> configure, QObject *parent = nullptr);

public Q_SLOTS:
    Q_SCRIPTABLE void Configure();

private:
    std::function<void()> m_configure;
};

// Owns the session-bus name that makes this process the session's one instance.
class SessionBusService
{
public:
    enum class Claim {
        Owned,   // the name is ours, the object is exported
        TakenBy, // another instance owns it
        NoBus,   // no session bus: run without the name
    };

    explicit SessionBusService(std::function<void()> configure);
    ~SessionBusService();
    SessionBusService(const SessionBusService &) = delete;
    SessionBusService &operator=(const SessionBusService &) = delete;

    Claim claim();

    // Asks the running instance to show its preferences window, without waiting for it to answer.
    // True once the request is with the bus daemon, which delivers it when the instance is free.
    static bool sendConfigureRequest();

private:
    ScriptingObject m_object;
    bool m_registered = false;
};

} // namespace keyhaven::platform
