#pragma once

#include "platform/ErrorDelegate.h"

#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace keyhaven::keychain {

// Receives the keychain store's failure messages, on a later pass of the main loop.
class KeychainErrorReceiver
{
public:
    virtual ~KeychainErrorReceiver() = default;
    virtual void dispatchKeychainError(const QString &message) = 0;
};

// One pass over the user's secret store: every item of one service, kept as a read-only table
// from account name (here a key file path) to passphrase.
class KeychainHandler
{
public:
    // Searches at once. No object when the search failed; its message has gone to the delegate.
    static std::unique_ptr<KeychainHandler> create(const QString &service,
                                                   platform::ErrorDelegate *delegate);

    // One-pass walk over the account names.
    class AccountEnumerator
    {
    public:
        explicit AccountEnumerator(const QMap<QString, QString> &data)
            : m_it(data.keyBegin()), m_end(data.keyEnd())
        {
        }
        std::optional<QString> nextObject()
        {
            if (m_it == m_end)
                return std::nullopt;
            return *m_it++;
        }

    private:
        QMap<QString, QString>::key_iterator m_it;
        QMap<QString, QString>::key_iterator m_end;
    };

    qint32 accountCount() const { return static_cast<qint32>(m_data.size()); }
    AccountEnumerator accountEnumerator() const { return AccountEnumerator(m_data); }
    std::optional<QString> passphraseForAccount(const QString &account) const;

    // One direct lookup, outside any store.
    static std::optional<QString> passphraseForService(const QString &service,
                                                       const QString &account);

private:
    KeychainHandler(QString service, platform::ErrorDelegate *delegate);
    bool searchKeychainForService();
    void dispatchError(const QString &message) const;

    QString m_service;
    QMap<QString, QString> m_data;
    platform::ErrorDelegate *m_delegate = nullptr; // not owned
};

} // namespace keyhaven::keychain
