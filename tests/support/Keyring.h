#pragma once

// Items in the session's keyring, stored and cleared the way a user does it (secret-tool).

#include <QByteArray>
#include <QList>
#include <QString>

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

} // namespace keyhaven::test
