#pragma once

// Items in the session's keyring, stored and cleared the way a user does it (secret-tool), and
// read back straight from the Secret Service.

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace keyhaven::test {

using Attributes = QList<std::pair<QString, QString>>;

// Stores one item with `secret-tool store`: the secret goes to its standard input, exactly these
// bytes (no trailing line feed). True when secret-tool succeeded.
bool storeItem(const Attributes &attributes, const QByteArray &secret,
               const QString &label = QStringLiteral("SSH key"));
// An item as Keyhaven reads it: service "ssh-agent", the key file's path as account.
bool storePassphrase(const QString &keyPath, const QByteArray &passphrase);

// Removes every item with these attributes.
bool clearItems(const Attributes &attributes);
// Removes every item of the service "ssh-agent": no passphrase is left for the next test.
bool clearKeyring();

// One item as the keyring holds it.
struct KeyringItem
{
    QString schema; // empty: none
    QString label;
    std::optional<QByteArray> secret; // none: it could not be read
    bool operator<(const KeyringItem &other) const { return secret < other.secret; }
};
// Every item with these attributes, whatever its schema, sorted by secret.
QList<KeyringItem> keyringItems(const Attributes &attributes);
// The secrets of every item of the service "ssh-agent" and this account, sorted; "<unreadable>"
// for one that could not be read.
QByteArrayList storedSecrets(const QString &account);

} // namespace keyhaven::test
