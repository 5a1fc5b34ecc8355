#pragma once

#include "posix/UniqueFd.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace keyhaven::session {

class ScriptingObject;

// The names under which Keyhaven answers on the session bus.
namespace bus {
inline const QString ServiceName = QStringLiteral("org.keyhaven.Keyhaven");
inline const QString ObjectPath = QStringLiteral("/org/keyhaven/Keyhaven");
inline const QString InterfaceName = QStringLiteral("org.keyhaven.Keyhaven");
inline const QString ConfigureMethod = QStringLiteral("Configure");
// AddKey(s path, h passphrase): the passphrase is read from the file descriptor (the read end of
// a pipe), never carried in the message. ForgetKey(s path). ListKeys() -> s: the key list of
// `keyhaven --list-keys`. Each answers once it is done, with KeyRefusedError when the key or its
// passphrase was refused.
inline const QString AddKeyMethod = QStringLiteral("AddKey");
inline const QString ForgetKeyMethod = QStringLiteral("ForgetKey");
inline const QString ListKeysMethod = QStringLiteral("ListKeys");
// SetKeyLimits(s path, b confirm, x lifetime, as destinations) -> s: stores the limits of the key
// (a lifetime of 0: none; nothing at all: no limits) and loads the key again with them when the
// agent runs and the keyring holds its passphrase; the answer says what was done.
inline const QString SetKeyLimitsMethod = QStringLiteral("SetKeyLimits");
inline const QString KeyRefusedError = QStringLiteral("org.keyhaven.Keyhaven.Error.KeyRefused");

// The bus daemon itself, which keeps the environment of the programs it starts.
inline const QString DaemonServiceName = QStringLiteral("org.freedesktop.DBus");
inline const QString DaemonObjectPath = QStringLiteral("/org/freedesktop/DBus");
inline const QString DaemonInterfaceName = QStringLiteral("org.freedesktop.DBus");
inline const QString UpdateActivationEnvironmentMethod =
    QStringLiteral("UpdateActivationEnvironment");
inline const QString GetIdMethod = QStringLiteral("GetId");
inline const QString NameHasOwnerMethod = QStringLiteral("NameHasOwner");
inline const QString GetConnectionUnixUserMethod = QStringLiteral("GetConnectionUnixUser");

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

// How a key request ended: done, with its text (the key list), or refused, with the reason.
struct ScriptResult
{
    bool ok = true;
    QString text;
};
using ScriptReply = std::function<void(const ScriptResult &result)>;

// What answers the key requests. Each handler is given the request and a reply, which it calls
// once, when it is done, on the main thread; meanwhile the main loop goes on.
struct KeyRequestHandlers
{
    std::function<void(const QString &path, posix::UniqueFd passphrase, ScriptReply reply)> addKey;
    std::function<void(const QString &path, ScriptReply reply)> forgetKey;
    std::function<void(ScriptReply reply)> listKeys;
    std::function<void(const QString &path, bool confirm, qint64 lifetime,
                       const QStringList &destinations, ScriptReply reply)>
        setKeyLimits;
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

    // Answers the key requests with these; until then they are refused.
    void setKeyRequests(KeyRequestHandlers handlers);

    Claim claim();
    // Runs the configure handler, as a configure request does.
    void configure();

    // Asks the running instance to show its preferences window, without waiting for it to answer.
    // True once the request is with the bus daemon, which delivers it when the instance is free.
    static bool sendConfigureRequest();

private:
    std::unique_ptr<ScriptingObject> m_object;
    bool m_registered = false;
};

// The running Keyhaven of the session, as a command-line option reaches it.
class RunningInstance
{
public:
    enum class State {
        Running,    // it owns the name on the session bus
        NotRunning, // nobody owns it (the bus is not asked to start one)
        NoBus,      // there is no session bus
    };
    // Asks the bus daemon who owns Keyhaven's name.
    static State find();

    // The key requests, each sent without waking a Keyhaven that does not run, and waited for.
    // The passphrase goes as the descriptor `passphraseFd` (the read end of a pipe).
    static ScriptResult addKey(const QString &path, int passphraseFd);
    static ScriptResult forgetKey(const QString &path);
    static ScriptResult listKeys();
    static ScriptResult setKeyLimits(const QString &path, bool confirm, qint64 lifetime,
                                     const QStringList &destinations);
};

} // namespace keyhaven::session
