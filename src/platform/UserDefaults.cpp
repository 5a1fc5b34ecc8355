/*
 * Reads and writes preferences in an INI file through QSettings, and falls back to an in-memory
 * map of registered defaults for keys the file lacks. Every write and every removal is synced to
 * disk at once. standard() hands out one shared instance kept in the user's config folder.
 */
#include "UserDefaults.h"

#include <QSettings>
#include <QStandardPaths>

namespace keyhaven::platform {

UserDefaults &UserDefaults::standard()
{
    // Built on the first call; C++ initialises a function-local static only once, even when
    // several threads make that first call.
    static UserDefaults defaults;
    return defaults;
}

UserDefaults::UserDefaults()
    : UserDefaults(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                   QStringLiteral("/Keyhaven/Keyhaven.conf"))
{}

UserDefaults::UserDefaults(const QString &iniFile)
    : m_settings(std::make_unique<QSettings>(iniFile, QSettings::IniFormat))
{}

UserDefaults::~UserDefaults() = default;

void UserDefaults::registerDefaults(const QVariantMap &defaults)
{
    // Registering a key again replaces the earlier value, and keys that are not in `defaults` stay
    // as they were.
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        m_registered.insert(it.key(), it.value());
}

QVariant UserDefaults::objectForKey(const QString &key) const
{
    // An invalid QVariant means the file has no such key, and only then is the registered map
    // consulted; a key missing from both also gives an invalid QVariant.
    const QVariant stored = m_settings->value(key);
    if (stored.isValid())
        return stored;
    return m_registered.value(key);
}

void UserDefaults::setObject(const QVariant &value, const QString &key)
{
    m_settings->setValue(key, value);
    // Written through at once, so that nothing is lost when the session ends abruptly.
    m_settings->sync();
}

void UserDefaults::removeObjectForKey(const QString &key)
{
    m_settings->remove(key);
    m_settings->sync();
}

void UserDefaults::synchronize()
{
    m_settings->sync();
}

qint64 UserDefaults::integerForKey(const QString &key) const
{
    const QVariant value = objectForKey(key);
    if (!value.isValid())
        return 0;
    bool ok = false;
    // Going through the string form turns a stored "42" or " 42 " into 42, while "4.2" or "abc"
    // fails the conversion and gives 0.
    const qint64 number = value.toString().trimmed().toLongLong(&ok);
    return ok ? number : 0;
}

void UserDefaults::setInteger(qint64 value, const QString &key)
{
    setObject(value, key);
}

QString UserDefaults::fileName() const
{
    return m_settings->fileName();
}

} // namespace keyhaven::platform
