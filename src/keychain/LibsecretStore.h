#pragma once

#include "SecretStore.h"

namespace keyhaven::keychain {

// The user's secret store over libsecret: the Secret Service on the session bus (GNOME Keyring,
// KWallet, KeePassXC).
//
// A search asks, in one synchronous pass, for every item with the attribute "service", whatever
// its schema (items stored with `secret-tool store ... service ssh-agent account PATH` match);
// the Secret Service is asked to unlock what is locked, so the user's keyring prompt comes up
// once; then the secrets of the unlocked items are loaded. An item still locked after that was
// refused by the user (UserCanceled). No session bus, or no Secret Service on it: the search
// cannot be created. Every libsecret outcome becomes a status in one function
// (libsecretStatus, in LibsecretStatus.h).
//
// Each call holds its thread until it ends, without handling any Qt event meanwhile; a termination
// signal ends a call that waits (on the unlock prompt, say) at once, with Interrupted. The unlock
// prompt is then left up (LibsecretWait).
//
// Stateless: libsecret keeps the one connection to the Secret Service for the process.
class LibsecretStore final : public SecretStore
{
public:
    SearchResult createSearch(const QByteArray &service) override;
    NextResult copyNext(Search &search) override;
    ItemContent copyAttributesAndData(Item &item) override;
    PasswordContent findGenericPassword(const QByteArray &service,
                                        const QByteArray &account) override;
};

} // namespace keyhaven::keychain
