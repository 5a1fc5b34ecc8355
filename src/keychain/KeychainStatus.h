#pragma once

#include <QtGlobal>

namespace keyhaven::keychain {

// The result of a call into the secret store, with the numbers of the keychain this design comes
// from. The store's messages (KeychainHandler) are chosen by these values; a message that quotes a
// status quotes its number.
enum class KeychainStatus : qint32 {
    Success = 0,
    // No (more) items: the end of a search, or nothing found by a single lookup.
    ItemNotFound = -25300,
    // The item lacks an attribute that was asked for.
    NoSuchAttribute = -25303,
    // There is no default keychain.
    NoDefaultKeychain = -25307,
    // The item's secret could not be had.
    DataNotAvailable = -25316,
    // The secret store refused access.
    AuthFailed = -25293,
    // The user refused or cancelled (for example the unlock of a locked keyring).
    UserCanceled = -128,

    // Further values that the libsecret layer gives; each one reads as "Unable to access keychain
    // data (%d)." except at the creation of a search, which has one message whatever the status.
    // No secret store is reachable: no session bus, or no Secret Service on it.
    NotAvailable = -25291,
    // The item went away between the search and its read.
    InvalidItemRef = -25304,
    // A name that the secret store cannot take (a service or account name holding a NUL).
    Param = -50,
    // Any other failure of the secret store or of the bus.
    InternalComponent = -2070,

    // A value of our own: a termination signal ended the wait for the secret store (on the user's
    // unlock prompt, say) because Keyhaven is quitting. The search is given up without a message.
    Interrupted = -1000,
};

// The status's number, as a message or a log line quotes it.
constexpr qint32 statusNumber(KeychainStatus status)
{
    return static_cast<qint32>(status);
}

} // namespace keyhaven::keychain
