#pragma once

// A Secret Service object of one operation's own. libsecret and GLib come before any Qt header.
#include <libsecret/secret.h>

#include <memory>

namespace keyhaven::keychain {

// Closes the object's session on the service (which would otherwise keep it until this process
// leaves the bus), then releases the object.
struct OwnServiceRelease
{
    void operator()(SecretService *service) const;
};
using OwnServicePtr = std::unique_ptr<SecretService, OwnServiceRelease>;

} // namespace keyhaven::keychain
