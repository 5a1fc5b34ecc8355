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
// (UserCanceled), and so is a locked collection that shows nothing of what it holds while locked
// (KeePassXC's database: its search asks for the unlock itself) and is still locked after the
// search. No session bus, or no Secret Service on it: the search cannot be made. Every libsecret
// outcome becomes a status in one function (libsecretStatus, in LibsecretStatus.h).
//
// The wait for the user's answer (the unlock prompt, or a search that the service holds until its
// own unlock dialog is answered) has no time limit; every other call to the service has one
// (`Control::serviceTimeoutMs`). A call that the service does not answer in time fails the search
// once, and the result's `detail` says which call it was and how the keyring's collections stood.
//
// Each call holds its thread until it ends, without handling any Qt event meanwhile; a termination
// signal ends a call that waits (on the unlock prompt, say) at once, with Interrupted. The unlock
// prompt is then left up (LibsecretWait).
//
// Every call opens a Secret Service object (and session) of its own, and closes it at its end:
// nothing of libsecret is shared between calls, or between the threads that make them.
class LibsecretStore final : public SecretStore
{
public:
    // How long the service may take to answer a call that waits for nobody: D-Bus's default.
    static constexpr int DefaultServiceTimeoutMs = 25000;

    // How a search goes about it.
    struct Control
    {
        // Called once, before the first step that may ask the user anything (a search while a
        // collection is locked, an unlock) or that hands out secrets; it returns when those are
        // due, true, or false when the read is no longer wanted: the search then ends with
        // Interrupted, having asked nothing. None: due at once.
        std::function<bool()> due;
        // Whether a termination signal ends the search (on the main thread it does).
        bool endOnSignal = true;
        // A descriptor that ends the search, as a signal would, once it is readable; -1: none.
        int stopFd = -1;
        int serviceTimeoutMs = DefaultServiceTimeoutMs;
    };

    LibsecretStore() = default;
    explicit LibsecretStore(int serviceTimeoutMs) : m_serviceTimeoutMs(serviceTimeoutMs) {}

    SearchResult search(const QByteArray &service) override;
    PasswordContent findGenericPassword(const QByteArray &service,
                                        const QByteArray &account) override;

    // The search above, on any thread, under the given control.
    static SearchResult search(const QByteArray &service, const Control &control);

private:
    int m_serviceTimeoutMs = DefaultServiceTimeoutMs;
};

} // namespace keyhaven::keychain
