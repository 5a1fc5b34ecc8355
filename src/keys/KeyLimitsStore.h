#pragma once

#include "agent/KeyLimits.h"

#include <QMap>
#include <QString>

namespace keyhaven::platform {
class UserDefaults;
}

namespace keyhaven::keys {

// The preference that holds the limits of each key, by key path: a JSON object,
// {"PATH": {"confirm": true, "lifetime": SECONDS, "destinations": ["HOST", ...]}, ...}. It never
// holds a passphrase.
inline const QString KeyLimitsKey = QStringLiteral("KeyLimits");

// The limits of each key, kept in the preferences (never in the keyring).
class KeyLimitsStore
{
public:
    explicit KeyLimitsStore(platform::UserDefaults &defaults) : m_defaults(defaults) {}

    // Every key path with limits, and its limits. An entry that cannot be read gives no limits.
    QMap<QString, agent::KeyLimits> all() const;
    // The limits of a key path; none stored: no limits.
    agent::KeyLimits limits(const QString &keyPath) const;
    // Stores them, written through at once; no limits at all removes the key's entry.
    void setLimits(const QString &keyPath, const agent::KeyLimits &limits);

    // The limits in words for the user: "asks before each use, removed 60 seconds after
    // loading, only for host1, host2"; "none".
    static QString describe(const agent::KeyLimits &limits);

private:
    platform::UserDefaults &m_defaults;
};

} // namespace keyhaven::keys
