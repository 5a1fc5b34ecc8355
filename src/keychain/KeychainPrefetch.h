#pragma once

#include "SecretStore.h"

#include <QByteArray>

#include <optional>

namespace keyhaven::keychain {

// Reads the items of one service ahead of the search that needs them: on a thread of its own,
// begun at the top of main, so that the read runs while Qt starts and the agent is launched. It
// asks the user nothing and reports nothing: when an item is locked (reading it would bring up the
// keyring's unlock prompt) or anything fails, it has nothing to give, and the search is made in
// full when it is due, exactly as if nothing had been read ahead. Only the secrets wait for the
// search: they are asked for when it takes the read (some Secret Services ask their user, or tell
// them, when secrets are handed out), and never when the read is dropped.
//
// What was read goes to the first search of the service (LibsecretStore::search), and to no
// other. Called on the main thread only; the reading thread is never waited for at exit.
class KeychainPrefetch
{
public:
    // Starts reading the items whose attribute "service" is `service`, unless the session bus
    // name `unlessOwned` has an owner (another instance runs, and this one will read nothing).
    // Drops what an earlier call read and nobody took.
    static void begin(const QByteArray &service, const QByteArray &unlessOwned);

    // What was read ahead for `service`, once the read has ended; the read is then forgotten.
    // None when nothing was begun for it (or it was taken or dropped already), when it could not
    // all be read without the user, or when it failed. Waits without handling any event; a
    // termination signal ends the wait with Interrupted (the read is left to end on its own).
    static std::optional<SecretStore::SearchResult> take(const QByteArray &service);

    // Drops what was read ahead, untaken: no later search takes an old read.
    static void discard();
};

} // namespace keyhaven::keychain
