/*
 * Loads the passphrases stored for one service from a SecretStore (LibsecretStore unless one is
 * passed in) into a map from account to passphrase. Both come in as UTF-8 bytes and are decoded
 * strictly. create runs the search and returns a handler only when every item was read. Failures
 * go to the error delegate as translated messages and to the log. Passphrases that are replaced,
 * rejected or left at destruction are overwritten in place, but only when no other QString shares
 * their data.
 */
#include "KeychainHandler.h"

#include "LibsecretStore.h"
#include "SecretStore.h"
#include "platform/DeferredDelivery.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include <algorithm>

namespace keyhaven::keychain {

namespace {

// Overwrites the characters of a text that nobody else shares any more.
void wipe(QString &text)
{
    // A QString handed out by passphraseForAccount shares its data with the stored one. Writing
    // would detach and wipe only a new copy, so a shared text is left as it is.
    if (!text.isEmpty() && !text.isDetached())
        return; // still shared: writing would only wipe a fresh copy
    // The characters are overwritten before clear() releases the buffer.
    std::fill(text.begin(), text.end(), QChar(u'\0'));
    text.clear();
}

} // namespace

KeychainHandler::KeychainHandler(QString service, platform::ErrorDelegate *delegate)
    : m_service(std::move(service)), m_delegate(delegate)
{}

KeychainHandler::~KeychainHandler()
{
    for (auto it = m_data.begin(); it != m_data.end(); ++it)
        wipe(*it);
}

std::unique_ptr<KeychainHandler> KeychainHandler::create(const QString &service,
                                                         platform::ErrorDelegate *delegate)
{
    LibsecretStore store;
    return create(service, delegate, store);
}

std::unique_ptr<KeychainHandler> KeychainHandler::create(const QString &service,
                                                         platform::ErrorDelegate *delegate,
                                                         SecretStore &store)
{
    // When the search fails or stops at an unreadable item, the handler and whatever it had read
    // are dropped, and the caller gets null.
    std::unique_ptr<KeychainHandler> handler(new KeychainHandler(service, delegate));
    if (!handler->searchKeychainForService(store))
        return nullptr;
    return handler;
}

std::optional<QString> KeychainHandler::passphraseForAccount(const QString &account) const
{
    const auto it = m_data.find(account);
    if (it == m_data.end())
        return std::nullopt;
    // The copy returned shares its data with the stored text, so while the caller holds it the
    // destructor's wipe passes that entry over.
    return *it;
}

std::optional<QString> KeychainHandler::stringFromBytes(QByteArrayView bytes)
{
    // Empty bytes give an empty text, which is a success and distinct from the nullopt of a
    // decoding error.
    if (bytes.isEmpty())
        return QStringLiteral("");
    // A leading byte-order mark is a character of the text like any other.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    // Invalid UTF-8 sets hasError. The part that was already decoded is wiped before the failure
    // is returned.
    if (decoder.hasError()) {
        wipe(text);
        return std::nullopt;
    }
    return text;
}

std::optional<QString> KeychainHandler::messageForStatus(KeychainStatus code)
{
    switch (code) {
    case KeychainStatus::ItemNotFound:
    // ItemNotFound is also how the search loop ends normally, so it is never shown to the user.
    case KeychainStatus::Interrupted: // Keyhaven is quitting: nothing to tell the user
        return std::nullopt;
    case KeychainStatus::NoSuchAttribute:
        return QCoreApplication::translate(
            "KeychainHandler", "Account name was not specified in keychain for ssh-agent.");
    case KeychainStatus::NoDefaultKeychain:
        return QCoreApplication::translate("KeychainHandler", "No default keychain was found.");
    case KeychainStatus::DataNotAvailable:
        return QCoreApplication::translate("KeychainHandler",
                                           "The passphrase is missing from the keychain.");
    case KeychainStatus::AuthFailed:
    case KeychainStatus::UserCanceled:
        return QCoreApplication::translate("KeychainHandler",
                                           "Keyhaven was not allowed to access the keychain.");
    // Any other status is shown with its number from statusNumber.
    default:
        return QCoreApplication::translate("KeychainHandler",
                                           "Unable to access keychain data (%1).")
            .arg(statusNumber(code));
    }
}

bool KeychainHandler::searchKeychainForService(SecretStore &store)
{
    m_data.clear();

    SecretStore::SearchResult found = store.search(m_service.toUtf8());
    if (!found.detail.isEmpty())
        platform::logWarning(found.detail);
    // An interrupted search fails without any message to the user.
    if (found.status == KeychainStatus::Interrupted)
        return false;
    if (found.status != KeychainStatus::Success) {
        dispatchError(QCoreApplication::translate(
            "KeychainHandler", "Unable to search keychain(s) for ssh-agent keys."));
        return false;
    }

    // The items in the order the store gave them; the first one that could not be read ends the
    // search, and what was read before it goes with this object.
    KeychainStatus ended = KeychainStatus::ItemNotFound;
    // For example, with items A and B readable, then C with AuthFailed, then D: A and B are
    // stored, the loop stops at C, and the "not allowed" message is sent. The result is false, and
    // D is never looked at.
    for (SecretStore::Item &item : found.items) {
        if (item.status != KeychainStatus::Success) {
            ended = item.status;
            break;
        }
        const std::optional<QString> account =
            item.account ? stringFromBytes(*item.account) : std::nullopt;
        std::optional<QString> passphrase = stringFromBytes(item.secret.view());
        // An item without a readable account or passphrase is passed over without a word.
        if (account && passphrase) {
            // When two items name the same account, the later one wins, and the earlier passphrase
            // is wiped before it is replaced.
            auto existing = m_data.find(*account);
            if (existing != m_data.end())
                wipe(*existing);
            m_data.insert(*account, *passphrase);
        } else if (passphrase) {
            wipe(*passphrase);
        }
    }
    // The secret bytes of every item are wiped as `found` goes.

    if (const std::optional<QString> message = messageForStatus(ended))
        dispatchError(*message);
    // True only when the loop reached the end of the items, zero items included.
    return ended == KeychainStatus::ItemNotFound;
}

std::optional<QString> KeychainHandler::passphraseForService(const QString &service,
                                                             const QString &account)
{
    LibsecretStore store;
    return passphraseForService(service, account, store);
}

std::optional<QString> KeychainHandler::passphraseForService(const QString &service,
                                                             const QString &account,
                                                             SecretStore &store)
{
    const SecretStore::PasswordContent found =
        store.findGenericPassword(service.toUtf8(), account.toUtf8());
    // A secret that fails to decode gives nullopt without a log line. Any other status is logged
    // with its number.
    if (found.status == KeychainStatus::Success)
        return stringFromBytes(found.secret.view());
    platform::logWarning(QStringLiteral("Could not get passphrase for key %1 acct %2 (status %3)")
                             .arg(service, account, QString::number(statusNumber(found.status))));
    return std::nullopt;
}

void KeychainHandler::dispatchError(const QString &message) const
{
    // Errors reach the delegate's dispatchKeychainError through platform's dispatchToDelegate
    // rather than by a direct call.
    platform::dispatchToDelegate(m_delegate, &KeychainErrorReceiver::dispatchKeychainError,
                                 message);
}

} // namespace keyhaven::keychain
