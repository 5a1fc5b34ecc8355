#pragma once

#include "KeychainStatus.h"
#include "platform/ErrorDelegate.h"

#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

namespace keyhaven::keychain {

class SecretStore;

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
    // Searches the user's secret store (libsecret) at once. No object when the search failed;
    // its message has gone to the delegate. A search that a termination signal ended
    // (Interrupted) gives no object and no message.
    static std::unique_ptr<KeychainHandler> create(const QString &service,
                                                   platform::ErrorDelegate *delegate);
    // The same over the given secret store.
    static std::unique_ptr<KeychainHandler>
    create(const QString &service, platform::ErrorDelegate *delegate, SecretStore &store);
    ~KeychainHandler();
    KeychainHandler(const KeychainHandler &) = delete;
    KeychainHandler &operator=(const KeychainHandler &) = delete;

    // One-pass walk over the account names.
    class AccountEnumerator
    {
    public:
        explicit AccountEnumerator(const QMap<QString, QString> &data)
            : m_it(data.keyBegin()), m_end(data.keyEnd())
        {}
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

    // One direct lookup in the user's secret store, outside any store object. None when there
    // is no such item or it cannot be read (one log line then, without the passphrase), and when
    // its passphrase is not UTF-8 (no log line).
    static std::optional<QString> passphraseForService(const QString &service,
                                                       const QString &account);
    // The same over the given secret store.
    static std::optional<QString> passphraseForService(const QString &service,
                                                       const QString &account, SecretStore &store);

    // The text of UTF-8 bytes; none when they are not valid UTF-8. The only decoder used for
    // account names and passphrases.
    static std::optional<QString> stringFromBytes(QByteArrayView bytes);
    // The message for the status that ended a search; none for the normal end (ItemNotFound)
    // and for a search ended by a termination signal (Interrupted).
    static std::optional<QString> messageForStatus(KeychainStatus status);

private:
    KeychainHandler(QString service, platform::ErrorDelegate *delegate);
    bool searchKeychainForService(SecretStore &store);
    void dispatchError(const QString &message) const;

    QString m_service;
    QMap<QString, QString> m_data;
    platform::ErrorDelegate *m_delegate = nullptr; // not owned
};

} // namespace keyhaven::keychain
