#pragma once

#include "KeychainStatus.h"

#include <QByteArray>
#include <QByteArrayView>

#include <memory>
#include <optional>

namespace keyhaven::keychain {

// Bytes of a secret, kept in memory of their own and wiped when they go. Move only.
class SecretBytes
{
public:
    SecretBytes() = default;
    SecretBytes(const char *data, qsizetype size);
    ~SecretBytes();
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    QByteArrayView view() const { return QByteArrayView(m_data.get(), m_size); }
    qsizetype size() const { return m_size; }

private:
    void wipe();

    std::unique_ptr<char[]> m_data;
    qsizetype m_size = 0;
};

// The user's secret store, as far as the keychain passphrase store needs it: the seven
// operations of the keychain it was designed for, with its statuses (KeychainStatus.h).
//
//   1 create a search           createSearch
//   2 copy the next item        copyNext
//   3 copy attributes and data  copyAttributesAndData
//   4 free attributes and data  (the ItemContent goes)
//   5 release item or search    (the Item or the Search goes)
//   6 find one password         findGenericPassword
//   7 free its content          (the PasswordContent goes)
//
// Every call is synchronous; a call that a termination signal ends gives Interrupted. Names are
// passed as their UTF-8 bytes. Secrets come back as bytes, unchecked: the caller decodes them.
class SecretStore
{
public:
    // A running search over the items of one service; released when it goes.
    class Search
    {
    public:
        virtual ~Search() = default;
    };
    // One item that a search gave; released when it goes.
    class Item
    {
    public:
        virtual ~Item() = default;
    };

    struct SearchResult
    {
        KeychainStatus status = status::Success;
        std::unique_ptr<Search> search; // present exactly when status is Success
    };
    struct NextResult
    {
        KeychainStatus status = status::Success; // ItemNotFound: no more items
        std::unique_ptr<Item> item;              // present exactly when status is Success
    };
    struct ItemContent
    {
        KeychainStatus status = status::Success;
        std::optional<QByteArray> account; // none when the item has no account attribute
        SecretBytes secret;
    };
    struct PasswordContent
    {
        KeychainStatus status = status::Success; // ItemNotFound: no such item
        SecretBytes secret;
    };

    virtual ~SecretStore() = default;

    // Every item whose attribute "service" is `service`, in the user's keychains.
    virtual SearchResult createSearch(const QByteArray &service) = 0;
    // The next item of a search made by this store.
    virtual NextResult copyNext(Search &search) = 0;
    // The item's account attribute and its secret.
    virtual ItemContent copyAttributesAndData(Item &item) = 0;
    // The secret of one item with the given service and account.
    virtual PasswordContent findGenericPassword(const QByteArray &service,
                                                const QByteArray &account) = 0;
};

} // namespace keyhaven::keychain
