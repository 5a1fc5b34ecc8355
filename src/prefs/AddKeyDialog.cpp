#include "AddKeyDialog.h"

#include "keys/Passphrase.h"
#include "platform/Accessibility.h"
#include "platform/Files.h"
#include "platform/Sheets.h"

#include <QDir>
#include <QPushButton>

namespace keyhaven::prefs {

AddKeyDialog::AddKeyDialog(const QString &keysFolder, QWidget *parent)
    : QDialog(parent), m_keysFolder(keysFolder)
{
    m_ui.setupUi(this);
    setObjectName(QStringLiteral("addKeyDialog"));
    connect(m_ui.addKeyChooseButton, &QPushButton::clicked, this, [this] { choosePath(); });
    connect(m_ui.addKeyConfirmButton, &QPushButton::clicked, this, [this] { requestAdd(); });
    connect(m_ui.addKeyCancelButton, &QPushButton::clicked, this, [this] { reject(); });
    connect(m_ui.addKeyPathField, &QLineEdit::textChanged, this, [this] { updateAddButton(); });
    // Known as a message that may become an error, before anything asks how it is seen.
    platform::showAsError(m_ui.addKeyMessageLabel, false);
    updateAddButton();
}

AddKeyDialog::~AddKeyDialog()
{
    // The field's own text goes with it; let go of it first, so that nothing else shares it.
    m_ui.addKeyPassphraseField->setText(QString());
}

QString AddKeyDialog::keyPath() const
{
    const QString typed = platform::expandingTildeInPath(m_ui.addKeyPathField->text().trimmed());
    if (typed.isEmpty())
        return typed;
    return QDir::cleanPath(QDir(platform::homeDirectory()).absoluteFilePath(typed));
}

keys::Passphrase AddKeyDialog::takePassphrase()
{
    keys::Passphrase passphrase(m_ui.addKeyPassphraseField->text());
    // The field lets go of its text and its undo history (setText, unlike clear, keeps no history).
    m_ui.addKeyPassphraseField->setText(QString());
    return passphrase;
}

void AddKeyDialog::setChecking(bool checking)
{
    m_checking = checking;
    m_ui.addKeyPathField->setEnabled(!checking);
    m_ui.addKeyChooseButton->setEnabled(!checking);
    m_ui.addKeyPassphraseField->setEnabled(!checking);
    m_ui.addKeyCancelButton->setEnabled(!checking);
    updateAddButton();
    if (checking)
        showMessage(tr("Checking the passphrase…"));
    else
        m_ui.addKeyPassphraseField->setFocus();
}

void AddKeyDialog::setKeyPath(const QString &path)
{
    m_ui.addKeyPathField->setText(path);
    m_ui.addKeyPassphraseField->setFocus();
}

void AddKeyDialog::showMessage(const QString &message)
{
    platform::showAsError(m_ui.addKeyMessageLabel, false);
    m_ui.addKeyMessageLabel->setText(message);
}

void AddKeyDialog::showError(const QString &message)
{
    m_ui.addKeyMessageLabel->setText(message);
    platform::showAsError(m_ui.addKeyMessageLabel, true);
}

void AddKeyDialog::reject()
{
    // The check goes on whatever the sheet does: it stays until it is over.
    if (m_checking)
        return;
    m_ui.addKeyPassphraseField->setText(QString());
    QDialog::reject();
}

void AddKeyDialog::choosePath()
{
    platform::beginOpenPanelSheet(this, tr("Choose a Private Key"), m_keysFolder,
                                  [this](int returnCode, const QString &filename) {
                                      if (returnCode == 1)
                                          m_ui.addKeyPathField->setText(filename);
                                  });
}

void AddKeyDialog::requestAdd()
{
    if (m_checking || keyPath().isEmpty())
        return;
    Q_EMIT addRequested();
}

void AddKeyDialog::updateAddButton()
{
    m_ui.addKeyConfirmButton->setEnabled(!m_checking &&
                                         !m_ui.addKeyPathField->text().trimmed().isEmpty());
}

} // namespace keyhaven::prefs
