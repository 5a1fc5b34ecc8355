#pragma once

#include "BusTypes.h"
#include "posix/UniqueFd.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

namespace keyhaven::session {

class ScriptingObject;

// The names under which Keyhaven answers on the session bus. Its methods, their arguments and
// errors are in data/org.keyhaven.Keyhaven.xml (and BusTypes.h).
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

// How a key request ended, on the running Keyhaven's side.
struct RequestOutcome
{
    enum class Kind {
        Done,
        Refused, // the key or its passphrase was refused: `message` says why
        Failed,  // the request could not be carried out: `message` says why
        Busy,    // it cannot be taken now: `busyWith` says what Keyhaven waits for
    };
    Kind kind = Kind::Done;
    QString message;
    WaitReason busyWith = WaitReason::None;

    static RequestOutcome done() { return {}; }
    static RequestOutcome refused(QString why) { return {Kind::Refused, std::move(why)}; }
    static RequestOutcome failed(QString why) { return {Kind::Failed, std::move(why)}; }
    static RequestOutcome busy(WaitReason reason) { return {Kind::Busy, QString(), reason}; }
};
using AddKeyReply = std::function<void(const RequestOutcome &outcome, bool agentHoldsKey)>;
using ForgetKeyReply = std::function<void(const RequestOutcome &outcome)>;
using ListKeysReply = std::function<void(const RequestOutcome &outcome, const KeyEntryList &keys)>;
using SetKeyLimitsReply = std::function<void(const RequestOutcome &outcome, bool loadedAgain)>;

// What answers the key requests. Each handler is called on the bus's own thread (never the main
// thread, which the start of the agent may hold for long), once the caller is known to be of
// this user, with the caller's unique name on the bus. It returns at once; its reply may be
// called from any thread, once, when the work is done.
struct KeyRequestHandlers
{
    std::function<void(const QString &caller, const QString &path, posix::UniqueFd passphrase,
                       AddKeyReply reply)>
        addKey;
    std::function<void(const QString &caller, const QString &path, ForgetKeyReply reply)> forgetKey;
    std::function<void(const QString &caller, ListKeysReply reply)> listKeys;
    // What the caller's requests wait for now; answered at once.
    std::function<WaitReason(const QString &caller)> waitingFor;
    // Stores a key's limits (a lifetime of 0: none; nothing at all: no limits) and, while the
    // agent runs and the keyring holds its passphrase, loads the key again with them.
    std::function<void(const QString &caller, const QString &path, bool confirm, qint64 lifetime,
                       const QStringList &destinations, SetKeyLimitsReply reply)>
        setKeyLimits;
};

// Owns the session-bus name that makes this process the session's one instance, and the object
// that answers on it. That object lives on a thread of its own, so that a request is answered
// while the main thread is held (the keyring's search, ssh-add, an alert); Configure alone runs
// its handler on the main thread, and answers once the handler has run.
class SessionBusService
{
public:
    enum class Claim {
        Owned,   // the name is ours, the object is exported
        TakenBy, // another instance owns it
        NoBus,   // no session bus: run without the name
    };

    // `configure` runs on the thread that makes the service (the main thread).
    explicit SessionBusService(std::function<void()> configure);
    ~SessionBusService();
    SessionBusService(const SessionBusService &) = delete;
    SessionBusService &operator=(const SessionBusService &) = delete;

    // Answers the key requests with these; until then they are refused. Before claim().
    void setKeyRequests(KeyRequestHandlers handlers);

    Claim claim();
    // Runs the configure handler, as a configure request does.
    void configure();

    // Asks the running instance to show its preferences window, without waiting for it to answer.
    // True once the request is with the bus daemon, which delivers it when the instance is free.
    static bool sendConfigureRequest();

private:
    void stopThread();

    std::function<void()> m_configure;
    // The main thread's end of the configure requests.
    QObject m_mainThreadContext;
    QThread m_thread;
    std::unique_ptr<ScriptingObject> m_object;
    bool m_registered = false;
};

// What a request to the running Keyhaven came to, as the command line sees it.
struct InstanceAnswer
{
    enum class Kind {
        Done,
        Refused,      // it refused the key or the passphrase, or could not do it: `message`
        Busy,         // it cannot take the request now: `busyWith` says what it waits for
        NotAnswering, // it did not answer within its bound: stopped, or hung
        Failed,       // the request did not reach it, or it went away: `message`
    };
    Kind kind = Kind::Failed;
    QString message;
    WaitReason busyWith = WaitReason::None;
    bool agentHoldsKey = false; // AddKey, SetKeyLimits (held with its new limits)
    KeyEntryList keys;          // ListKeys

    bool ok() const { return kind == Kind::Done; }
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

    // The key requests, each sent to the Keyhaven that runs now (the bus is not asked to start
    // one). Each answers within about two seconds unless the request's own work goes on (ssh-add,
    // ssh-keygen, each bounded): an instance that is busy with something a person must answer, or
    // that does not answer at all, gives Busy or NotAnswering by then. The passphrase goes as the
    // descriptor `passphraseFd` (the read end of a pipe), never in the message.
    static InstanceAnswer addKey(const QString &path, int passphraseFd);
    static InstanceAnswer forgetKey(const QString &path);
    static InstanceAnswer listKeys();
    // agentHoldsKey: the running agent holds the key with its new limits now.
    static InstanceAnswer setKeyLimits(const QString &path, bool confirm, qint64 lifetime,
                                       const QStringList &destinations);
};

} // namespace keyhaven::session
