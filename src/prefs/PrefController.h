#pragma once

#include "agent/KeyLimits.h"
#include "platform/Alerts.h"
#include "platform/BundleInfo.h"
#include "platform/WindowController.h"
#include "session/LoginItems.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace keyhaven::platform {
class UserDefaults;
}

namespace keyhaven::keys {
class KeySession;
}

namespace keyhaven::prefs {

class KeysPane;

inline const QString SocketPathChangedNotification =
    QStringLiteral("SocketPathChangedNotification");
inline const QString AgentEnvFileChangedNotification =
    QStringLiteral("AgentEnvFileChangedNotification");
inline const QString AgentRestartRequestNotification =
    QStringLiteral("AgentRestartRequestNotification");
inline const QString SavePreferencesNotification = QStringLiteral("SavePreferencesNotification");
inline const QString SessionAgentChangedNotification =
    QStringLiteral("SessionAgentChangedNotification");

inline const QString SocketPathKey = QStringLiteral("SocketPath");
inline const QString EnvFileKey = QStringLiteral("EnvFile");
inline const QString EnvShellKey = QStringLiteral("EnvShell");
inline const QString PrefVersionKey = QStringLiteral("PrefVersion");
// Not among the factory defaults: an absent key reads as true.
inline const QString SessionAgentKey = QStringLiteral("SessionAgent");
// Not among the factory defaults either: an absent key reads as true.
inline const QString RemoveKeysWhenLockedKey = QStringLiteral("RemoveKeysWhenLocked");
// How many seconds the question before a key's use stays up before it denies.
inline const QString ConfirmTimeLimitKey = QStringLiteral("ConfirmTimeLimit");
inline constexpr int DefaultConfirmTimeLimit = 30;

// Position given when the application is not among the login items.
inline constexpr qint32 NotFoundIndex = 0x7FFFFFFF;
// The bundle name that marks the application's own login item.
inline const QString HelperBundleName = QStringLiteral("KeyhavenHelper.app");

// Logged by the upgrade step with the stored and the running version.
inline const QString UpgradeLogFormat =
    QStringLiteral("Upgrading preferences from version %1 to version %2");

// The preference store, the application's login item, and the preferences window with its
// About panel.
class PrefController : public platform::WindowController
{
    Q_OBJECT

public:
    // The one instance of the process, over the user's own preferences and login items.
    static PrefController &sharedPrefController();

    // What "Quit Keyhaven" does, given this controller as the sender.
    using QuitAction = std::function<void(const void *sender)>;

    // An instance over the given stores; the shared one uses the user's own. The Keys page
    // follows `keySession`, or the process's own (KeySession::shared()) when none is given.
    // `quit` asks the application to quit; when none is given, the running application is asked.
    PrefController(platform::UserDefaults &defaults, platform::BundleInfo bundleInfo,
                   QString bundlePath, std::unique_ptr<session::LoginItemsKit> loginItems,
                   keys::KeySession *keySession = nullptr, QuitAction quit = {});
    ~PrefController() override;

    std::optional<QString> explicitSocketPath() const;
    void setExplicitSocketPath(const std::optional<QString> &path);
    std::optional<QString> agentEnvironmentFile() const;
    void setAgentEnvironmentFile(const std::optional<QString> &path);
    // 1: sh syntax; 0: csh syntax.
    qint32 agentEnvironmentShell() const;
    // Non-zero selects sh syntax, 0 csh.
    void setAgentEnvironmentShell(qint32 shell);
    // Whether the running agent is made the agent of every program the session starts from then
    // on. True unless the user has said otherwise.
    bool publishesToSession() const;
    // Posts SessionAgentChangedNotification when the answer of publishesToSession() changes.
    void setPublishesToSession(bool publish);
    // Whether every key leaves the agent while the session is locked or asleep, and the
    // keyring's keys come back at the unlock. True unless the user has said otherwise.
    bool removesKeysWhenLocked() const;
    void setRemovesKeysWhenLocked(bool remove);
    // The limits stored for a key path; none set: no limits.
    agent::KeyLimits keyLimits(const QString &keyPath) const;
    // Stores them; no limits at all removes the key's entry.
    void setKeyLimits(const QString &keyPath, const agent::KeyLimits &limits);
    // Every key path with limits, and its limits.
    QMap<QString, agent::KeyLimits> allKeyLimits() const;

    // The factory defaults, registered (not written) before the first use of the store.
    static QVariantMap factoryDefaults();

    // The application's own login item.
    qint32 loginItemIndex();
    void addToLoginItems();
    bool removeFromLoginItems();

    // Brings preferences stored by an older (or newer) release up to date; runs at the first
    // load of the window.
    void upgradePreferences();

    // Actions of the preferences window.
    void changeSockPath();
    void changeEnvFile();
    // Opens the path chooser for the field beside `sender`.
    void choosePath(const QObject *sender);
    // The chooser's answer: 1 and the chosen path for OK, 0 for Cancel.
    void choosePathDidEnd(const QString &filename, qint32 returnCode, const QObject *contextInfo);
    // Offers to restart the agent or to quit, in a sheet on the window.
    void quitProgram();
    void quitConfirmSheetDidEnd(platform::AlertAnswer answer);
    void savePrefs();
    void discardPrefs();

    // Shows the window on its Keys page, loading it if need be.
    void showKeysPage();

    // The Keys page; null until the window is loaded.
    KeysPane *keysPane() const { return m_keysPane; }

    // Actions of the About panel.
    void showAboutPanel();
    void dismissAboutPanel();
    // Opens the address that is the sender's title.
    void showWebPage(const QAbstractButton *sender);

protected:
    std::unique_ptr<QWidget> loadWindow() override;
    void windowDidLoad() override;

private:
    void updateUIFromDefaults();
    void updateDefaultsFromUI();
    void configureAboutBox();
    // Gives the About panel's link the desktop's link colour, as the desktop's palette has it
    // now.
    void colorAboutLink();
    void setEnvFileControlsEnabled(bool enabled);

    std::optional<QString> pathForKey(const QString &key) const;
    // A switch that is on unless the user has turned it off.
    bool switchForKey(const QString &key) const;
    void setString(const QString &value, const QString &key, const QString &notification);

    platform::UserDefaults &m_defaults;
    platform::BundleInfo m_bundleInfo;
    QString m_bundlePath;
    std::unique_ptr<session::LoginItemsKit> m_loginItems;
    keys::KeySession *m_keySession; // not owned
    QuitAction m_quit;

    // Outlets into the window, which owns them; null until the window is loaded.
    QButtonGroup *m_sockPathRadio = nullptr;
    QLineEdit *m_sockPathTextField = nullptr;
    QPushButton *m_sockPathButton = nullptr;
    QCheckBox *m_createEnvCheckbox = nullptr;
    QLineEdit *m_envPathTextField = nullptr;
    QPushButton *m_envPathButton = nullptr;
    QButtonGroup *m_envFormatRadio = nullptr;
    // The syntax row: the format buttons with their label, enabled together.
    QWidget *m_envFormatBox = nullptr;
    QCheckBox *m_sessionAgentCheckbox = nullptr;
    QCheckBox *m_removeKeysWhenLockedCheckbox = nullptr;
    QCheckBox *m_loginItemCheckbox = nullptr;
    QDialog *m_aboutWindow = nullptr;
    QLabel *m_aboutVersionTextField = nullptr;
    QLabel *m_aboutCopyTextField = nullptr;
    QPushButton *m_aboutURLButton = nullptr;
    KeysPane *m_keysPane = nullptr;
    QTabWidget *m_preferencesTabs = nullptr;
    QWidget *m_generalTab = nullptr;
    QWidget *m_keysTab = nullptr;
};

} // namespace keyhaven::prefs
