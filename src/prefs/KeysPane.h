#pragma once

#include "keys/KeyInventory.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace keyhaven::keys {
class KeySession;
}

namespace keyhaven::prefs {

class AddKeyDialog;
class KeyPolicyDialog;
class PrefController;

// The Keys page of the preferences window: the keys that Keyhaven knows, with what it knows of
// each, and the buttons that add a key's passphrase to the keyring and forget a key. Adding and
// forgetting act at once. The slow work (ssh-add, ssh-keygen, the keyring) runs on a thread of
// its own: the window is never held while it runs.
class KeysPane : public QObject
{
    Q_OBJECT

public:
    // The page's controls, in the window's interface file.
    struct Controls
    {
        QWidget *page = nullptr;
        QTreeWidget *list = nullptr;
        QLabel *status = nullptr;
        QPushButton *addButton = nullptr;
        QPushButton *forgetButton = nullptr;
        QPushButton *refreshButton = nullptr;
        QPushButton *policyButton = nullptr;
        // Says what a lock does to the keys, while the preferences have it remove them.
        QLabel *lockNote = nullptr;
    };

    // Sheets go on `window`. The list follows `session`: it is read again whenever the page is
    // shown, the agent restarts or a key is added or forgotten.
    // `prefs` holds each key's limits and says whether a lock removes the keys.
    KeysPane(const Controls &controls, keys::KeySession &session, PrefController &prefs,
             QWidget *window, QObject *parent = nullptr);
    ~KeysPane() override;

    // Reads the keys again (once more after the reading under way, if there is one).
    void refresh();
    // Opens the sheet that adds a key.
    void showAddKeyDialog();
    // Asks, in a sheet, whether to forget the selected key.
    void forgetSelectedKey();
    // Opens the sheet that sets the selected key's limits.
    void showPolicyDialog();

    // The folder the file chooser starts in and whose keys are listed: ~/.ssh.
    static QString keysFolder();

    // A reading, a check, a removal or a new load with new limits is under way: what the list
    // shows may still change.
    bool hasWorkUnderWay() const { return m_jobs > 0; }

Q_SIGNALS:
    // The list shows a reading that has just ended.
    void listUpdated();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showKeys(const keys::KeyInventory::Result &result);
    void addKey(AddKeyDialog *dialog);
    void forgetKey(const QString &path);
    void applyPolicy(const QString &path, const agent::KeyLimits &limits, bool stored);
    void refreshIfShown();
    void updateButtons();
    void updateStatus();
    QString selectedPath() const;
    bool anyPassphraseStored() const;

    Controls m_controls;
    keys::KeySession &m_session;
    PrefController &m_prefs;
    QWidget *m_window;
    QPointer<AddKeyDialog> m_addDialog;
    QPointer<KeyPolicyDialog> m_policyDialog;
    int m_jobs = 0; // under way on the keys' threads
    bool m_reading = false;
    bool m_readAgain = false;
    bool m_forgetting = false;
    // What the status line says: of the last reading, and of the last removal.
    std::optional<QString> m_keyringError;
    bool m_read = false;
    QString m_forgetMessage;
    QString m_policyMessage; // what became of the last change of limits
};

} // namespace keyhaven::prefs
