#include "KeyLimits.h"

namespace keyhaven::agent {

QStringList KeyLimits::addOptions(const QStringList &knownHosts) const
{
    QStringList options;
    if (confirm)
        options << QStringLiteral("-c");
    if (lifetimeSeconds)
        options << QStringLiteral("-t") << QString::number(*lifetimeSeconds);
    if (!destinations.isEmpty()) {
        for (const QString &file : knownHosts)
            options << QStringLiteral("-H") << file;
        for (const QString &destination : destinations)
            options << QStringLiteral("-h") << destination;
    }
    return options;
}

bool isValidDestination(const QString &destination)
{
    if (destination.isEmpty() || destination.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : destination) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

} // namespace keyhaven::agent
