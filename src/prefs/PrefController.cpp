/*
 * Reads and writes the user's preferences in a defaults store and posts a notification when a
 * value that other parts follow changes. The shared instance is built on first use over the user's
 * own store, and the constructor registers the factory defaults, so getters fall back to them
 * until a setter writes. Path reads go through pathForKey, on/off switches through switchForKey,
 * and text setters through setString. Key limits are handed to a KeyLimitsStore built over the
 * same store on each call, so nothing is cached here.
 */
#include "PrefController.h"

#include "keys/KeyLimitsStore.h"
#include "keys/KeySession.h"
#include "platform/Application.h"
#include "platform/BundlePath.h"
#include "platform/Files.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "session/XdgAutostart.h"

namespace keyhaven::prefs {

PrefController &PrefController::sharedPrefController()
{
    // Created on first use and never released.
    static PrefController *shared =
        new PrefController(platform::UserDefaults::standard(), platform::BundleInfo::fromBuild(),
                           platform::mainBundlePath(), std::make_unique<session::XdgAutostart>());
    return *shared;
}

PrefController::PrefController(platform::UserDefaults &defaults, platform::BundleInfo bundleInfo,
                               QString bundlePath,
                               std::unique_ptr<session::LoginItemsKit> loginItems,
                               keys::KeySession *keySession, QuitAction quit)
    : m_defaults(defaults), m_bundleInfo(std::move(bundleInfo)),
      m_bundlePath(std::move(bundlePath)), m_loginItems(std::move(loginItems)),
      m_keySession(keySession != nullptr ? keySession : &keys::KeySession::shared()),
      m_quit(std::move(quit))
{
    // With no quit action given, quitting asks the running application to terminate; if there is
    // no application, it does nothing.
    if (!m_quit) {
        m_quit = [](const void *sender) {
            if (platform::Application *app = platform::Application::shared())
                app->terminate(sender);
        };
    }
    // Registered, not written: nothing is stored until a setter runs.
    m_defaults.registerDefaults(factoryDefaults());
}

PrefController::~PrefController() = default;

QVariantMap PrefController::factoryDefaults()
{
    QVariantMap defaults;
    // The default socket path is .ssh-agent-socket in the home directory.
    defaults.insert(SocketPathKey,
                    platform::expandingTildeInPath(platform::appendingPathComponent(
                        platform::homeDirectory(), QStringLiteral(".ssh-agent-socket"))));
    // An empty file path reads back from agentEnvironmentFile() as none.
    defaults.insert(EnvFileKey, QString());
    defaults.insert(EnvShellKey, QStringLiteral("csh"));
    return defaults;
}

std::optional<QString> PrefController::pathForKey(const QString &key) const
{
    const QVariant value = m_defaults.objectForKey(key);
    // A value that is not text (a list, say, from a hand-edited file) names no path.
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    QString path = value.toString();
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<QString> PrefController::explicitSocketPath() const
{
    return pathForKey(SocketPathKey);
}

std::optional<QString> PrefController::agentEnvironmentFile() const
{
    return pathForKey(EnvFileKey);
}

qint32 PrefController::agentEnvironmentShell() const
{
    const QVariant value = m_defaults.objectForKey(EnvShellKey);
    // Only the exact text "sh" gives 1; "csh", an absent value or a non-text value all give 0.
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("sh") ? 1 : 0;
}

bool PrefController::publishesToSession() const
{
    return switchForKey(SessionAgentKey);
}

bool PrefController::removesKeysWhenLocked() const
{
    return switchForKey(RemoveKeysWhenLockedKey);
}

void PrefController::setRemovesKeysWhenLocked(bool remove)
{
    m_defaults.setObject(remove, RemoveKeysWhenLockedKey);
}

QMap<QString, agent::KeyLimits> PrefController::allKeyLimits() const
{
    return keys::KeyLimitsStore(m_defaults).all();
}

agent::KeyLimits PrefController::keyLimits(const QString &keyPath) const
{
    return keys::KeyLimitsStore(m_defaults).limits(keyPath);
}

void PrefController::setKeyLimits(const QString &keyPath, const agent::KeyLimits &limits)
{
    keys::KeyLimitsStore(m_defaults).setLimits(keyPath, limits);
}

bool PrefController::switchForKey(const QString &key) const
{
    const QVariant value = m_defaults.objectForKey(key);
    // A value that is not a Bool, including an absent one whose text is empty, falls through to
    // the text test. For example, "FALSE" or " 0 " gives false, while "no" or "" gives true.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // The INI file gives text back; anything but "false" or "0" keeps the default.
    const QString text = value.toString().trimmed();
    return !(text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 ||
             text == QLatin1String("0"));
}

void PrefController::setPublishesToSession(bool publish)
{
    // The old answer is read before the write, so a notification goes out only on a real change.
    // For example, setting true while the key is absent posts nothing.
    const bool previous = publishesToSession();
    m_defaults.setObject(publish, SessionAgentKey);
    if (publish != previous) {
        platform::NotificationCenter::defaultCenter().postNotification(
            SessionAgentChangedNotification, this);
    }
}

void PrefController::setString(const QString &value, const QString &key,
                               const QString &notification)
{
    const QVariant previous = m_defaults.objectForKey(key);
    m_defaults.setObject(value, key);
    // A previous value that is invalid posts nothing, and a non-text one always posts. For
    // example, writing the default socket path over itself posts nothing.
    if (previous.isValid() &&
        (previous.typeId() != QMetaType::QString || previous.toString() != value)) {
        platform::NotificationCenter::defaultCenter().postNotification(notification, this);
    }
}

void PrefController::setExplicitSocketPath(const std::optional<QString> &path)
{
    // None is stored as empty text, which pathForKey reads back as none.
    setString(path.value_or(QString()), SocketPathKey, SocketPathChangedNotification);
}

void PrefController::setAgentEnvironmentFile(const std::optional<QString> &path)
{
    setString(path.value_or(QString()), EnvFileKey, AgentEnvFileChangedNotification);
}

void PrefController::setAgentEnvironmentShell(qint32 shell)
{
    // A change of syntax posts the same notification as a change of the file, so listeners for
    // that notification get both.
    setString(shell != 0 ? QStringLiteral("sh") : QStringLiteral("csh"), EnvShellKey,
              AgentEnvFileChangedNotification);
}

} // namespace keyhaven::prefs
