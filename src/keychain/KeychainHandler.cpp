#include "KeychainHandler.h"

namespace keyhaven::keychain {

KeychainHandler::KeychainHandler(QString service, platform::ErrorDelegate *delegate)
    : m_service(std::move(service)), m_delegate(delegate)
{
}

std::unique_ptr<KeychainHandler> KeychainHandler::create(const QString &service,
                                                         platform::ErrorDelegate *delegate)
{
    std::unique_ptr<KeychainHandler> store(new KeychainHandler(service, delegate));
    if (!store->searchKeychainForService())
        return nullptr;
    return store;
}

std::optional<QString> KeychainHandler::passphraseForAccount(const QString &account) const
{
    const auto it = m_data.find(account);
    if (it == m_data.end())
        return std::nullopt;
    return *it;
}

std::optional<QString> KeychainHandler::passphraseForService(const QString &, const QString &)
{
    return std::nullopt;
}

bool KeychainHandler::searchKeychainForService()
{
    m_data.clear();
    return true;
}

void KeychainHandler::dispatchError(const QString &) const {}

} // namespace keyhaven::keychain
