#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace keyhaven::agent {

// What the agent lets a key do, set for each key path and applied each time it is loaded.
struct KeyLimits
{
    // The agent asks the user (through SSH_ASKPASS) before each use of the key.
    bool confirm = false;
    // The agent drops the key this many seconds after it was added; none: it keeps it.
    std::optional<qint64> lifetimeSeconds;
    // The key signs only on the way to these destinations ("[user@]host", or "from>[user@]to"
    // for a hop through a forwarded agent), each host known by its keys in known_hosts; empty:
    // anywhere.
    QStringList destinations;

    bool isEmpty() const { return !confirm && !lifetimeSeconds && destinations.isEmpty(); }
    bool operator==(const KeyLimits &) const = default;

    // The options of ssh-add that set them, before the key path. `knownHosts`: the files in
    // which ssh-add looks the destinations' host keys up.
    QStringList addOptions(const QStringList &knownHosts = knownHostsFiles()) const;

    // ssh-add's own known-hosts files that exist, with the home that this session names
    // (ssh-add alone would take the home of the password database).
    static QStringList knownHostsFiles();
};

// Longest lifetime ssh-add takes (its limit is a 32-bit count of seconds).
inline constexpr qint64 LongestKeyLifetime = 0x7FFFFFFF;

// Whether a destination can be given to ssh-add as it stands: not empty, no blank or control
// character, and not read as an option.
bool isValidDestination(const QString &destination);

} // namespace keyhaven::agent
