#pragma once

#include <QtGlobal>

namespace keyhaven::keychain {

// The result of a call into the secret store, with the numbers of the keychain this design comes
// from. 0 is success; the store's messages (KeychainHandler) are chosen by these numbers.
using KeychainStatus = qint32;

namespace status {

inline constexpr KeychainStatus Success = 0;
// No (more) items: the end of a search, or nothing found by a single lookup.
inline constexpr KeychainStatus ItemNotFound = -25300;
// The item lacks an attribute that was asked for.
inline constexpr KeychainStatus NoSuchAttribute = -25303;
// There is no default keychain.
inline constexpr KeychainStatus NoDefaultKeychain = -25307;
// The item's secret could not be had.
inline constexpr KeychainStatus DataNotAvailable = -25316;
// The secret store refused access.
inline constexpr KeychainStatus AuthFailed = -25293;
// The user refused or cancelled (for example the unlock of a locked keyring).
inline constexpr KeychainStatus UserCanceled = -128;

// Further numbers that the libsecret layer gives; each one reads as "Unable to access keychain
// data (%d)." except at the creation of a search, which has one message whatever the status.
// No secret store is reachable: no session bus, or no Secret Service on it.
inline constexpr KeychainStatus NotAvailable = -25291;
// The item went away between the search and its read.
inline constexpr KeychainStatus InvalidItemRef = -25304;
// A name that the secret store cannot take (a service or account name holding a NUL).
inline constexpr KeychainStatus Param = -50;
// Any other failure of the secret store or of the bus.
inline constexpr KeychainStatus InternalComponent = -2070;

// A number of our own: a termination signal ended the wait for the secret store (on the user's
// unlock prompt, say) because Keyhaven is quitting. The search is given up without a message.
inline constexpr KeychainStatus Interrupted = -1000;

} // namespace status

} // namespace keyhaven::keychain
