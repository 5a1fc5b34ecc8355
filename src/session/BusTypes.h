#pragma once

// The types of Keyhaven's interface on the session bus (data/org.keyhaven.Keyhaven.xml), shared
// by its adaptor (the running Keyhaven's side) and its proxy (the command line's).

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

namespace keyhaven::session {

// Whether the running agent holds a key.
enum class AgentKeyState : uint {
    Unknown = 0, // no agent runs, or the key's fingerprint is not known
    NotLoaded = 1,
    Loaded = 2,
    // The agent's process is there but stopped (SIGSTOP): nobody can ask it what it holds.
    NotAnswering = 3,
};

// One key of ListKeys, D-Bus signature (ssissbusbxass). A new field goes at the end, in the
// struct, in both operators and in the interface's XML.
struct KeyEntry
{
    QString path;
    QString type; // "ED25519", ...; empty when not known
    int bits = 0; // 0: not known
    QString comment;
    QString fingerprint; // "SHA256:..."; empty when not known
    bool passphraseStored = false;
    AgentKeyState agent = AgentKeyState::Unknown;
    QString lastError; // of the last attempt to load it; empty: none
    // Its limits: ask before each use, a lifetime (0: none), the hosts it may sign for.
    bool confirm = false;
    qint64 lifetimeSeconds = 0;
    QStringList destinations;
    QString certificate; // the validity of the certificate beside it; empty: none

    friend bool operator==(const KeyEntry &, const KeyEntry &) = default;
};
using KeyEntryList = QList<KeyEntry>;

QDBusArgument &operator<<(QDBusArgument &argument, const KeyEntry &entry);
const QDBusArgument &operator>>(const QDBusArgument &argument, KeyEntry &entry);

// What a request waits for, as WaitingFor answers and a Busy error names it.
enum class WaitReason : uint {
    None = 0,
    StartingAgent = 1,
    ReadingKeyring = 2, // the start reads the keyring, which may ask the user to unlock it
    LoadingKeys = 3,
    ShowingAlert = 4,
    KeyringUnlock = 5, // a request of the caller's own waits for the keyring; it goes on after
    // Only as a Busy error: the requests under way are as many as are taken at once.
    TooManyRequests = 6,
};

// The errors of the key methods.
namespace busError {
inline const QString KeyRefused = QStringLiteral("org.keyhaven.Keyhaven.Error.KeyRefused");
inline const QString Failed = QStringLiteral("org.keyhaven.Keyhaven.Error.Failed");
// A Busy error's name: this, then the reason's name.
inline const QString BusyPrefix = QStringLiteral("org.keyhaven.Keyhaven.Error.Busy.");
} // namespace busError

// The Busy error's name for a reason, and the reason a Busy error's name gives (none when the
// name is no Busy error, or of a reason not known here).
QString busyErrorName(WaitReason reason);
std::optional<WaitReason> busyReasonOf(const QString &errorName);
// The reason WaitingFor answers with that number; none for a number not known here.
std::optional<WaitReason> waitReasonFromNumber(uint number);

// Makes the types known to Qt's meta-type system and to QtDBus. Once per process, before the
// first call that carries them; more calls do nothing.
void registerBusTypes();

} // namespace keyhaven::session

Q_DECLARE_METATYPE(keyhaven::session::KeyEntry)
