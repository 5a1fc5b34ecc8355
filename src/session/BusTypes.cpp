/*
 * Converts KeyEntry to and from its D-Bus structure, maps WaitReason to and from Busy error names,
 * and registers both key types with Qt and QtDBus. The two name lookups share the BusyNames table,
 * and the two operators must keep one field order.
 */
#include "BusTypes.h"

#include <QDBusMetaType>
#include <QDBusUnixFileDescriptor>

#include <array>
#include <utility>

namespace keyhaven::session {

namespace {

// Reasons 1 to 6 have names here; None has none.
constexpr std::array<std::pair<WaitReason, const char *>, 6> BusyNames = {{
    {WaitReason::StartingAgent, "StartingAgent"},
    {WaitReason::ReadingKeyring, "ReadingKeyring"},
    {WaitReason::LoadingKeys, "LoadingKeys"},
    {WaitReason::ShowingAlert, "ShowingAlert"},
    {WaitReason::KeyringUnlock, "KeyringUnlock"},
    {WaitReason::TooManyRequests, "TooManyRequests"},
}};

} // namespace

QDBusArgument &operator<<(QDBusArgument &argument, const KeyEntry &entry)
{
    argument.beginStructure();
    // The same order as operator>> and the signature; agent travels as a plain uint.
    argument << entry.path << entry.type << entry.bits << entry.comment << entry.fingerprint
             << entry.passphraseStored << static_cast<uint>(entry.agent) << entry.lastError
             << entry.confirm << entry.lifetimeSeconds << entry.destinations << entry.certificate;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, KeyEntry &entry)
{
    // Read as a uint first, so that an unknown number such as 7 becomes Unknown, not an enum value
    // out of range.
    uint agent = 0;
    argument.beginStructure();
    argument >> entry.path >> entry.type >> entry.bits >> entry.comment >> entry.fingerprint >>
        entry.passphraseStored >> agent >> entry.lastError >> entry.confirm >>
        entry.lifetimeSeconds >> entry.destinations >> entry.certificate;
    argument.endStructure();
    // A state of a newer Keyhaven reads as not known.
    entry.agent = agent <= static_cast<uint>(AgentKeyState::NotAnswering)
                      ? static_cast<AgentKeyState>(agent)
                      : AgentKeyState::Unknown;
    return argument;
}

QString busyErrorName(WaitReason reason)
{
    for (const auto &[known, name] : BusyNames) {
        if (known == reason)
            return busError::BusyPrefix + QLatin1String(name);
    }
    // Only None reaches here: it gives the prefix followed by "0".
    return busError::BusyPrefix + QString::number(static_cast<uint>(reason));
}

std::optional<WaitReason> busyReasonOf(const QString &errorName)
{
    if (!errorName.startsWith(busError::BusyPrefix))
        return std::nullopt;
    // For "...Busy.LoadingKeys" this leaves "LoadingKeys"; a numeric rest such as "0" matches no
    // name and gives none.
    const QStringView name = QStringView(errorName).mid(busError::BusyPrefix.size());
    for (const auto &[reason, known] : BusyNames) {
        if (name == QLatin1String(known))
            return reason;
    }
    return std::nullopt;
}

std::optional<WaitReason> waitReasonFromNumber(uint number)
{
    // 0 to 5 pass, None included; 6 (TooManyRequests) and above give none.
    if (number > static_cast<uint>(WaitReason::KeyringUnlock))
        return std::nullopt;
    return static_cast<WaitReason>(number);
}

void registerBusTypes()
{
    // A function-local static runs its initializer once, even with calls from several threads.
    static const bool registered = [] {
        qRegisterMetaType<QDBusUnixFileDescriptor>();
        qDBusRegisterMetaType<KeyEntry>();
        qDBusRegisterMetaType<KeyEntryList>();
        return true;
    }();
    (void)registered;
}

} // namespace keyhaven::session
