#pragma once

#include "SecretStore.h"

#include <functional>
#include <optional>

namespace keyhaven::keychain {

// The user's secret store over libsecret: the Secret Service on the session bus (GNOME Keyring,
// KWallet, KeePassXC).
//
// A search asks the Secret Service for the items with the attribute "service", whatever their
// schema (items stored with `secret-tool store ... service ssh-agent account PATH` match); asks it
// to unlock what is locked, so that the user's keyring prompt comes up once; then fetches the
// secrets of every unlocked item in one call, and their account attributes with one call per item,
// many of them under way at once. An item still locked after that was refused by the user
// (UserCanceled). No session bus, or no Secret Service on it: the search cannot be made. Every
// libsecret outcome becomes a status in one function (libsecretStatus, in LibsecretStatus.h).
//
// Each call holds its thread until it ends, without handling any Qt event meanwhile; a termination
// signal ends a call that waits (on the unlock prompt, say) at once, with Interrupted. The unlock
// prompt is then left up (LibsecretWait).
//
// Stateless: libsecret keeps the one connection to the Secret Service for the process.
class LibsecretStore final : public SecretStore
{
public:
    // Takes what KeychainPrefetch read ahead for the service, when it has something; otherwise
    // searches as above.
    SearchResult search(const QByteArray &service) override;
    PasswordContent findGenericPassword(const QByteArray &service,
                                        const QByteArray &account) override;

    // The items of the service as they can be read without the user: none when any of them is
    // locked (reading it would bring up the unlock prompt), when the search cannot be made, or
    // when an item cannot be read. On any thread: it uses a Secret Service connection object of
    // its own, and a termination signal does not end it (each of its calls is bounded).
    //
    // `secretsDue`, when given, is called once the items and their accounts are known, before any
    // secret is asked for (some Secret Services ask their user, or tell them, when secrets are
    // handed out); it returns when they are due, true, or false when they are not wanted any more:
    // the read then gives none.
    static std::optional<SearchResult> readWithoutUser(const QByteArray &service,
                                                       std::function<bool()> secretsDue = {});
};

} // namespace keyhaven::keychain
