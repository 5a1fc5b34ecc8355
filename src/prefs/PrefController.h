#pragma once

#include "platform/LoginItems.h"
#include "platform/MainBundle.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace keyhaven::platform {
class UserDefaults;
}

namespace keyhaven::prefs {

inline const QString SocketPathChangedNotification = QStringLiteral("SocketPathChangedNotification");
inline const QString AgentEnvFileChangedNotification =
    QStringLiteral("AgentEnvFileChangedNotification");
inline const QString AgentRestartRequestNotification =
    QStringLiteral("AgentRestartRequestNotification");
inline const QString SavePreferencesNotification = QStringLiteral("SavePreferencesNotification");

inline const QString SocketPathKey = QStringLiteral("SocketPath");
inline const QString EnvFileKey = QStringLiteral("EnvFile");
inline const QString EnvShellKey = QStringLiteral("EnvShell");
inline const QString PrefVersionKey = QStringLiteral("PrefVersion");

// Position given when the application is not among the login items.
inline constexpr qint32 NotFoundIndex = 0x7FFFFFFF;
// The bundle name that marks the application's own login item.
inline const QString HelperBundleName = QStringLiteral("KeyhavenHelper.app");

// The preference store, the application's login item, and the preferences window with its
// About panel.
class PrefController : public QObject
{
    Q_OBJECT

public:
    // The one instance of the process, over the user's own preferences and login items.
    static PrefController &sharedPrefController();

    // An instance over the given stores; the shared one uses the user's own.
    PrefController(platform::UserDefaults &defaults, platform::BundleInfo bundleInfo,
                   QString bundlePath, std::unique_ptr<platform::LoginItemsKit> loginItems);
    ~PrefController() override;

    std::optional<QString> explicitSocketPath() const;
    void setExplicitSocketPath(const std::optional<QString> &path);
    std::optional<QString> agentEnvironmentFile() const;
    void setAgentEnvironmentFile(const std::optional<QString> &path);
    // 1: sh syntax; 0: csh syntax.
    qint32 agentEnvironmentShell() const;
    // Non-zero selects sh syntax, 0 csh.
    void setAgentEnvironmentShell(qint32 shell);

    // The factory defaults, registered (not written) before the first use of the store.
    static QVariantMap factoryDefaults();

    // The application's own login item.
    qint32 loginItemIndex();
    void addToLoginItems();
    bool removeFromLoginItems();

private:
    std::optional<QString> pathForKey(const QString &key) const;
    void setString(const QString &value, const QString &key, const QString &notification);

    platform::UserDefaults &m_defaults;
    platform::BundleInfo m_bundleInfo;
    QString m_bundlePath;
    std::unique_ptr<platform::LoginItemsKit> m_loginItems;
};

} // namespace keyhaven::prefs
