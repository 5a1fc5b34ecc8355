#include "KeyLimitsStore.h"

#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace keyhaven::keys {

QMap<QString, agent::KeyLimits> KeyLimitsStore::all() const
{
    // Another process (the command line) may have written the file since.
    m_defaults.synchronize();
    QMap<QString, agent::KeyLimits> all;
    const QJsonObject keys =
        QJsonDocument::fromJson(m_defaults.objectForKey(KeyLimitsKey).toString().toUtf8()).object();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        const QJsonObject entry = it.value().toObject();
        agent::KeyLimits limits;
        limits.confirm = entry.value(QLatin1String("confirm")).toBool();
        const qint64 lifetime = entry.value(QLatin1String("lifetime")).toInteger();
        // Anything else than a whole number of seconds that ssh-add takes is no limit.
        if (lifetime > 0 && lifetime <= agent::LongestKeyLifetime)
            limits.lifetimeSeconds = lifetime;
        const QJsonArray destinations = entry.value(QLatin1String("destinations")).toArray();
        for (const QJsonValue &destination : destinations) {
            if (agent::isValidDestination(destination.toString()))
                limits.destinations << destination.toString();
        }
        if (!limits.isEmpty())
            all.insert(it.key(), limits);
    }
    return all;
}

agent::KeyLimits KeyLimitsStore::limits(const QString &keyPath) const
{
    return all().value(keyPath);
}

void KeyLimitsStore::setLimits(const QString &keyPath, const agent::KeyLimits &limits)
{
    QMap<QString, agent::KeyLimits> stored = all();
    if (limits.isEmpty())
        stored.remove(keyPath);
    else
        stored.insert(keyPath, limits);
    QJsonObject keys;
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        QJsonObject entry;
        if (it->confirm)
            entry.insert(QLatin1String("confirm"), true);
        if (it->lifetimeSeconds)
            entry.insert(QLatin1String("lifetime"), *it->lifetimeSeconds);
        if (!it->destinations.isEmpty())
            entry.insert(QLatin1String("destinations"),
                         QJsonArray::fromStringList(it->destinations));
        keys.insert(it.key(), entry);
    }
    if (keys.isEmpty()) {
        m_defaults.removeObjectForKey(KeyLimitsKey);
        return;
    }
    m_defaults.setObject(QString::fromUtf8(QJsonDocument(keys).toJson(QJsonDocument::Compact)),
                         KeyLimitsKey);
}

QString KeyLimitsStore::describe(const agent::KeyLimits &limits)
{
    QStringList parts;
    if (limits.confirm)
        parts << QCoreApplication::translate("KeyLimits", "asks before each use");
    if (limits.lifetimeSeconds) {
        parts << QCoreApplication::translate("KeyLimits", "removed %1 seconds after loading")
                     .arg(*limits.lifetimeSeconds);
    }
    if (!limits.destinations.isEmpty()) {
        parts << QCoreApplication::translate("KeyLimits", "only for %1")
                     .arg(limits.destinations.join(QStringLiteral(", ")));
    }
    if (parts.isEmpty())
        return QCoreApplication::translate("KeyLimits", "none");
    return parts.join(QStringLiteral("; "));
}

} // namespace keyhaven::keys
