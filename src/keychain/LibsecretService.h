#pragma once

// A Secret Service object of one operation's own. libsecret and GLib come before any Qt header.
#include <libsecret/secret.h>

#include "posix/GLibOwners.h"

#include <memory>

namespace keyhaven::keychain {

// Closes the object's session on the service (which would otherwise keep it until this process
// leaves the bus), then releases the object.
struct OwnServiceRelease
{
    void operator()(SecretService *service) const;
};
using OwnServicePtr = std::unique_ptr<SecretService, OwnServiceRelease>;

class LibsecretWait;

// Opens a Secret Service object of one operation's own, with a session, through `wait`; on
// failure `service` stays empty and `error` says why. KWallet refuses about one session in 256
// ("Client public key size is invalid": libsecret sends a public key whose first byte is zero one
// byte short), and each try makes a new key: a session that the service refused is asked for
// again, up to three times in all. False when a termination signal ended the wait.
bool openOwnService(LibsecretWait &wait, OwnServicePtr &service, glib::ErrorSlot &error);

} // namespace keyhaven::keychain
