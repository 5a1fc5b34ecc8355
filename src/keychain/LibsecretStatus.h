#pragma once

// The one place where what libsecret (and GLib under it) reports becomes a keychain status.
// Free of GLib headers, so that it may be included anywhere; a caller that builds a GError
// includes <glib.h> itself, before any Qt header.

#include "KeychainStatus.h"

extern "C" {
typedef struct _GError GError;
}

namespace keyhaven::keychain {

// What one call of the libsecret layer came to.
enum class LibsecretOutcome {
    Done,            // the call did what was asked
    NoMoreItems,     // the search has no further item; a lookup found no item
    Failed,          // libsecret reported an error (the GError says which)
    NoSessionBus,    // the session bus could not be reached (no address, nothing listening)
    StillLocked,     // the item is locked although the search asked for its unlock: the user
                     // refused or cancelled the unlock (or no prompt could be shown)
    SecretMissing,   // the item is unlocked, yet no secret came back for it
    InvalidArgument, // a name that cannot be passed on (it holds a NUL)
    Interrupted,     // a termination signal ended the wait for the secret store
};

// The status for an outcome; `error` is looked at only for Failed.
//
//   Done                                               0
//   NoMoreItems                                        ItemNotFound (-25300)
//   StillLocked; Failed with a locked item
//     (secret IsLocked) or a cancelled call            UserCanceled (-128)
//   SecretMissing                                      DataNotAvailable (-25316)
//   Failed: access denied by the bus or the service    AuthFailed (-25293)
//   NoSessionBus; Failed: no Secret Service on the bus,
//     the connection lost                              NotAvailable (-25291)
//   Failed: the item no longer exists                  InvalidItemRef (-25304)
//   InvalidArgument                                    Param (-50)
//   Interrupted                                        Interrupted
//   Failed: anything else (protocol, time-out, ...)    InternalComponent (-2070)
KeychainStatus libsecretStatus(LibsecretOutcome outcome, const GError *error = nullptr);

} // namespace keyhaven::keychain
