#pragma once

#include "ui_AddKey.h"

#include <QDialog>

namespace keyhaven::keys {
class Passphrase;
}

namespace keyhaven::prefs {

// The sheet that adds a key: its file, chosen or typed, and its passphrase, typed once. The
// passphrase stays in its field only until Add takes it out.
class AddKeyDialog : public QDialog
{
    Q_OBJECT

public:
    // `keysFolder`: where the file chooser starts.
    AddKeyDialog(const QString &keysFolder, QWidget *parent);
    ~AddKeyDialog() override;

    // The key file's path, made absolute: a leading "~" is the home folder, and so is the
    // folder of a relative path.
    QString keyPath() const;
    // Takes the passphrase out of its field, which is left empty.
    keys::Passphrase takePassphrase();

    // While a passphrase is checked, nothing can be changed and the sheet cannot be closed.
    void setChecking(bool checking);
    bool isChecking() const { return m_checking; }
    // Fills the key file's path, as chosen elsewhere; the passphrase is what is asked for then.
    void setKeyPath(const QString &path);
    // Says what goes on (plain text).
    void showMessage(const QString &message);
    // Says why the key was not added (plain text), as an error that a screen reader announces.
    void showError(const QString &message);

Q_SIGNALS:
    // Add was pressed with a key path.
    void addRequested();

public Q_SLOTS:
    void reject() override;

private:
    void choosePath();
    void requestAdd();
    void updateAddButton();

    Ui::AddKeyDialog m_ui;
    QString m_keysFolder;
    bool m_checking = false;
};

} // namespace keyhaven::prefs
