#pragma once

#include "KeychainStatus.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace keyhaven::keychain {

// The keyring items that hold SSH key passphrases, as Keyhaven itself adds and removes them: the
// attribute "service" (here "ssh-agent") and "account" (a key file's path), over libsecret. Items
// of any schema are found, as the keychain store finds them; new ones are stored with a schema of
// Keyhaven's own that has exactly those two attributes.
//
// Each call is synchronous and waits for libsecret on a main context of the calling thread's own
// (LibsecretWait): it handles no Qt event, and may run on a worker thread. A call that a
// termination signal ends gives KeychainStatus::Interrupted.

// The label a stored item gets: it names the key in the keyring's own programs.
QString passphraseItemLabel(const QString &account);

struct AccountList
{
    KeychainStatus status = KeychainStatus::Success;
    QStringList accounts; // sorted, each once
};

// The accounts of every item whose "service" is `service`. Neither a secret is read nor an unlock
// asked for: a locked keyring lists its items without a prompt.
AccountList listAccounts(const QString &service);

// Stores `passphrase` (its UTF-8 bytes, which must hold no NUL) as the secret of `account` in the
// default collection, which is unlocked first if need be; an item of the same schema and account
// is replaced. Then every other item of the service and account whose secret is another one is
// deleted, so that the key is left with this passphrase alone.
KeychainStatus storePassphrase(const QString &service, const QString &account,
                               const QByteArray &passphrase);

struct ClearResult
{
    KeychainStatus status = KeychainStatus::Success;
    int removed = 0; // items deleted, also when a later one could not be
};

// Deletes every item of the service and account, whatever its schema; locked ones are unlocked
// first. An item left locked (the unlock refused) gives KeychainStatus::UserCanceled.
ClearResult clearPassphrases(const QString &service, const QString &account);

} // namespace keyhaven::keychain
