/*
 * Turns a key's KeyLimits into ssh-add options, lists the known-hosts files that exist, and checks
 * whether a destination can be passed to ssh-add.
 */
#include "KeyLimits.h"

#include <QDir>
#include <QFileInfo>

namespace keyhaven::agent {

QStringList KeyLimits::addOptions(const QStringList &knownHosts) const
{
    QStringList options;
    if (confirm)
        options << QStringLiteral("-c");
    if (lifetimeSeconds)
        options << QStringLiteral("-t") << QString::number(*lifetimeSeconds);
    // Host-key files are passed only when destinations restrict the key, and each -H comes before
    // the -h destinations.
    if (!destinations.isEmpty()) {
        for (const QString &file : knownHosts)
            options << QStringLiteral("-H") << file;
        for (const QString &destination : destinations)
            options << QStringLiteral("-h") << destination;
    }
    return options;
}

QStringList KeyLimits::knownHostsFiles()
{
    QStringList files;
    const QString home = QDir::homePath();
    for (const QString &path :
         {home + QStringLiteral("/.ssh/known_hosts"), home + QStringLiteral("/.ssh/known_hosts2"),
          QStringLiteral("/etc/ssh/ssh_known_hosts"),
          QStringLiteral("/etc/ssh/ssh_known_hosts2")}) {
        // Only files present now are passed on to ssh-add.
        if (QFileInfo::exists(path))
            files << path;
    }
    return files;
}

bool isValidDestination(const QString &destination)
{
    // A leading '-' would be read by ssh-add as an option rather than a destination.
    if (destination.isEmpty() || destination.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : destination) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

} // namespace keyhaven::agent
