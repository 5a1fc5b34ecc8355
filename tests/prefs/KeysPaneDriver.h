#pragma once

// Drives the Keys page of a real preferences window as a user does: its list, its buttons, the
// sheet that adds a key and the one that asks before a key is forgotten.

#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"

#include <QTemporaryDir>
#include <QWidget>

#include <memory>
#include <optional>

class QTreeWidgetItem;

namespace keyhaven::keys {
class KeySession;
}
namespace keyhaven::prefs {
class KeyPolicyDialog;
}

namespace keyhaven::test {

class KeysPaneDriver
{
public:
    // The list's columns.
    enum Column {
        Key,
        Type,
        Comment,
        Passphrase,
        Agent,
        LastError,
        Limits,
        Certificate,
        Fingerprint
    };

    explicit KeysPaneDriver(keys::KeySession &session);
    ~KeysPaneDriver();
    KeysPaneDriver(const KeysPaneDriver &) = delete;
    KeysPaneDriver &operator=(const KeysPaneDriver &) = delete;

    prefs::PrefController &prefs() { return *m_prefs; }
    template <typename T> T *control(const char *name)
    {
        return m_prefs->window()->findChild<T *>(QLatin1String(name));
    }

    // Shows the window on its Keys page, and waits until the list shows the keys.
    bool showKeys();
    // Waits until the list shows a reading that ends after this call.
    bool waitForList();

    // The row of the key, or null.
    QTreeWidgetItem *row(const QString &path);
    // The text of a cell of the key's row; "<no row>" when the key is not listed.
    QString cell(const QString &path, Column column);
    QString status();

    // Opens the sheet that adds a key, types the path and the passphrase, and presses Add; then
    // waits until the check has ended. None when the sheet closed (the key was added, and the
    // list shows it); else what the sheet says.
    std::optional<QString> addKey(const QString &path, const QString &passphrase);
    // The sheet of the last addKey, while it is up.
    QDialog *addDialog();

    // Selects the key and presses Policy…: the sheet that sets its limits, or null.
    prefs::KeyPolicyDialog *openPolicy(const QString &path);

    // Selects the key, presses Forget and answers the sheet: "Forget" or "Cancel". Then waits
    // until the list shows what came of it (after "Cancel": until the page has no work under way,
    // so that anything the answer set going has ended).
    bool forgetKey(const QString &path, bool confirm);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    std::unique_ptr<prefs::PrefController> m_prefs;
};

} // namespace keyhaven::test
