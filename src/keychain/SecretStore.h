#pragma once

#include "KeychainStatus.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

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

// The user's secret store, as far as the keychain passphrase store needs it: every item of one
// service at once, and one item's secret. Statuses as in KeychainStatus.h.
//
// Every call is synchronous; a call that a termination signal ends gives Interrupted. Names are
// passed as their UTF-8 bytes. Secrets come back as bytes, unchecked: the caller decodes them.
class SecretStore
{
public:
    // One item of a search.
    struct Item
    {
        // Success: `secret` holds the item's secret. Otherwise why it could not be read (the user
        // refused the unlock, the item went away, ...); `secret` is then empty.
        KeychainStatus status = KeychainStatus::Success;
        std::optional<QByteArray> account; // none when the item has no account attribute
        SecretBytes secret;
    };
    struct SearchResult
    {
        // Not Success: the search could not be made, and there are no items.
        KeychainStatus status = KeychainStatus::Success;
        std::vector<Item> items;
        // For the log, when the search failed for more than its status says (the keyring service
        // did not answer in time, say): what happened, and the state of the keyring. Empty
        // otherwise.
        QString detail;
    };
    struct PasswordContent
    {
        KeychainStatus status = KeychainStatus::Success; // ItemNotFound: no such item
        SecretBytes secret;
    };

    virtual ~SecretStore() = default;

    // Every item whose attribute "service" is `service`, in the user's keychains, each with its
    // account attribute and its secret.
    virtual SearchResult search(const QByteArray &service) = 0;
    // The secret of one item with the given service and account.
    virtual PasswordContent findGenericPassword(const QByteArray &service,
                                                const QByteArray &account) = 0;
};

} // namespace keyhaven::keychain
