#pragma once

// A stand-in for the libsecret layer, for the statuses that a real keyring cannot give on
// demand: a table of items, any of which may fail to be read, and a search or a lookup that fails
// with a chosen status.

#include "keychain/SecretStore.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <optional>

namespace keyhaven::test {

class FakeSecretStore : public keychain::SecretStore
{
public:
    struct FakeItem
    {
        std::optional<QByteArray> account; // none: the item has no account attribute
        QByteArray secret;
        // Not Success: why the item cannot be read (its secret is then not handed out).
        keychain::KeychainStatus status = keychain::KeychainStatus::Success;
    };

    QList<FakeItem> items;
    // Not Success: the search cannot be made, for this reason.
    keychain::KeychainStatus searchStatus = keychain::KeychainStatus::Success;
    // Not Success: the single lookup fails for this reason.
    keychain::KeychainStatus findStatus = keychain::KeychainStatus::Success;

    // What was asked, in order: "search <service>", "find <service> <account>".
    QStringList calls;
    // The bytes handed in for the names, as the store received them.
    QByteArray lastService;
    QByteArray lastAccount;

    SearchResult search(const QByteArray &service) override
    {
        lastService = service;
        calls << QStringLiteral("search ") + QString::fromUtf8(service);
        SearchResult result;
        result.status = searchStatus;
        if (searchStatus != keychain::KeychainStatus::Success)
            return result;
        for (const FakeItem &fake : std::as_const(items)) {
            Item &item = result.items.emplace_back();
            item.status = fake.status;
            if (fake.status == keychain::KeychainStatus::Success) {
                item.account = fake.account;
                item.secret = keychain::SecretBytes(fake.secret.constData(), fake.secret.size());
            }
        }
        return result;
    }

    PasswordContent findGenericPassword(const QByteArray &service,
                                        const QByteArray &account) override
    {
        lastService = service;
        lastAccount = account;
        calls << QStringLiteral("find %1 %2")
                     .arg(QString::fromUtf8(service), QString::fromUtf8(account));
        if (findStatus != keychain::KeychainStatus::Success)
            return {findStatus, {}};
        for (const FakeItem &item : std::as_const(items)) {
            if (item.account == account)
                return {keychain::KeychainStatus::Success,
                        keychain::SecretBytes(item.secret.constData(), item.secret.size())};
        }
        return {keychain::KeychainStatus::ItemNotFound, {}};
    }
};

} // namespace keyhaven::test
