#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class QSettings;

namespace keyhaven::platform {

// The user's preferences domain ($XDG_CONFIG_HOME/Keyhaven/Keyhaven.conf, INI, [General]),
// plus an in-memory registration domain that answers reads of keys the user has not set.
class UserDefaults
{
public:
    // The application's own domain.
    static UserDefaults &standard();
    // A domain kept in the given INI file.
    explicit UserDefaults(const QString &iniFile);
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    // Registered values are never written to the user's domain.
    void registerDefaults(const QVariantMap &defaults);

    // The user's value, else the registered one; an invalid QVariant when neither exists.
    QVariant objectForKey(const QString &key) const;
    void setObject(const QVariant &value, const QString &key);
    // Removes the user's value: reads get the registered one again.
    void removeObjectForKey(const QString &key);
    // Writes what is not on disk yet (every change is written through already).
    void synchronize();
    // The value as an integer: 0 when absent or not a whole number.
    qint64 integerForKey(const QString &key) const;
    void setInteger(qint64 value, const QString &key);

    QString fileName() const;

private:
    UserDefaults();
    std::unique_ptr<QSettings> m_settings;
    QVariantMap m_registered;
};

} // namespace keyhaven::platform
