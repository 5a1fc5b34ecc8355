#pragma once

// A stand-in for the libsecret layer, for the statuses that a real keyring cannot give on
// demand: a table of items, and one call that fails with a chosen status.

#include "keychain/SecretStore.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <optional>

namespace keyhaven::test {

class FakeSecretStore : public keychain::SecretStore
{
public:
    enum class Call { Create, Next, Read, Find };

    struct FakeItem
    {
        std::optional<QByteArray> account; // none: the item has no account attribute
        QByteArray secret;
    };

    // The `at`-th call (from 1) of kind `call` gives `status` instead of its result.
    struct Failure
    {
        Call call;
        int at;
        keychain::KeychainStatus status;
    };

    QList<FakeItem> items;
    std::optional<Failure> failure;

    // What was asked, in order: "create <service>", "next", "read <n>", "find <service> <account>".
    QStringList calls;
    // The bytes handed in for the names, as the store received them.
    QByteArray lastService;
    QByteArray lastAccount;
    // Searches and items handed out and not yet released.
    int liveSearches = 0;
    int liveItems = 0;

    SearchResult createSearch(const QByteArray &service) override
    {
        lastService = service;
        calls << QStringLiteral("create ") + QString::fromUtf8(service);
        if (const auto status = injected(Call::Create))
            return {*status, nullptr};
        return {keychain::status::Success, std::make_unique<FakeSearch>(*this)};
    }

    NextResult copyNext(Search &search) override
    {
        calls << QStringLiteral("next");
        if (const auto status = injected(Call::Next))
            return {*status, nullptr};
        auto &fake = static_cast<FakeSearch &>(search);
        if (fake.next >= items.size())
            return {keychain::status::ItemNotFound, nullptr};
        return {keychain::status::Success, std::make_unique<FakeItemRef>(*this, fake.next++)};
    }

    ItemContent copyAttributesAndData(Item &item) override
    {
        const int index = static_cast<FakeItemRef &>(item).index;
        calls << QStringLiteral("read %1").arg(index + 1);
        if (const auto status = injected(Call::Read))
            return {*status, std::nullopt, {}};
        const FakeItem &fake = items.at(index);
        return {keychain::status::Success, fake.account,
                keychain::SecretBytes(fake.secret.constData(), fake.secret.size())};
    }

    PasswordContent findGenericPassword(const QByteArray &service,
                                        const QByteArray &account) override
    {
        lastService = service;
        lastAccount = account;
        calls << QStringLiteral("find %1 %2")
                     .arg(QString::fromUtf8(service), QString::fromUtf8(account));
        if (const auto status = injected(Call::Find))
            return {*status, {}};
        for (const FakeItem &item : std::as_const(items)) {
            if (item.account == account)
                return {keychain::status::Success,
                        keychain::SecretBytes(item.secret.constData(), item.secret.size())};
        }
        return {keychain::status::ItemNotFound, {}};
    }

private:
    struct FakeSearch : Search
    {
        explicit FakeSearch(FakeSecretStore &store) : store(store) { ++store.liveSearches; }
        ~FakeSearch() override { --store.liveSearches; }
        FakeSecretStore &store;
        qsizetype next = 0;
    };
    struct FakeItemRef : Item
    {
        FakeItemRef(FakeSecretStore &store, qsizetype index) : store(store), index(index)
        {
            ++store.liveItems;
        }
        ~FakeItemRef() override { --store.liveItems; }
        FakeSecretStore &store;
        qsizetype index;
    };

    std::optional<keychain::KeychainStatus> injected(Call call)
    {
        const int count = ++m_counts[static_cast<int>(call)];
        if (failure && failure->call == call && failure->at == count)
            return failure->status;
        return std::nullopt;
    }

    int m_counts[4] = {};
};

} // namespace keyhaven::test
