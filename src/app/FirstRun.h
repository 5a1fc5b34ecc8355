#pragma once

#include <QObject>
#include <QString>

namespace keyhaven::platform {
class UserDefaults;
}

namespace keyhaven::prefs {
class PrefController;
}

namespace keyhaven::app {

// Set once the Keys page has been shown by itself: it is shown so only once.
inline const QString KeysPageShownKey = QStringLiteral("KeysPageShown");

// The first start that finds private keys in ~/.ssh but no stored passphrase for any of them
// shows the preferences window on its Keys page, where that is put right: nothing else would
// load those keys. It does so once; later starts show nothing by themselves.
class FirstRun : public QObject
{
    Q_OBJECT

public:
    FirstRun(prefs::PrefController &prefs, platform::UserDefaults &defaults, QString sshFolder,
             QObject *parent = nullptr);

    // Looks at the keys on the keys' thread, and shows the Keys page when it is due; checked()
    // follows either way. Nothing is looked at once the page has been shown by itself, nor
    // without a display.
    void check();

    // Whether the folder holds private keys and the keyring holds no passphrase for any of them
    // (a keyring that cannot be read says nothing: false). Blocks; may run on any thread.
    static bool keysWaitForPassphrases(const QString &sshFolder);

Q_SIGNALS:
    // The check has ended; `shown` when it showed the Keys page.
    void checked(bool shown);

private:
    void showKeysPage();

    prefs::PrefController &m_prefs;
    platform::UserDefaults &m_defaults;
    QString m_sshFolder;
};

} // namespace keyhaven::app
