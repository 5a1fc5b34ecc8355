#pragma once

#include "SecretStore.h"

#include <QByteArray>

#include <memory>
#include <thread>

namespace keyhaven::keychain {

// The keyring search of each agent start, begun ahead of the time it is needed: begin() starts
// it on a thread of its own beside the agent's launch, and the search that the start makes next
// (search(), through KeychainHandler) takes it. All of that search's calls to the keyring are made
// on that thread, each through a Secret Service object of its own (LibsecretStore).
//
// Until the search takes it, the read asks the user nothing and hands out no secret: it finds the
// collections, and when none is locked the items and their accounts, then waits. Only once taken
// does it go on to what may bring up the keyring's unlock prompt (or KeePassXC's unlock dialog,
// which its search brings up) and to the secrets; search() waits for that end, which is the one
// wait for the user's answer. A termination signal ends that wait at once (Interrupted); the read
// is then left to the next begin() or to finish().
//
// Made by main once the process's environment is settled (the thread reads it), owned by it, and
// used on the main thread only.
class KeychainReadAhead final : public SecretStore
{
public:
    KeychainReadAhead();
    // Ends the reading thread, as finish() does.
    ~KeychainReadAhead() override;
    KeychainReadAhead(const KeychainReadAhead &) = delete;
    KeychainReadAhead &operator=(const KeychainReadAhead &) = delete;

    // Starts reading the items whose attribute "service" is `service`. A read begun before and
    // not taken is dropped first.
    void begin(const QByteArray &service);

    // The read begun for `service` (one is begun now when there is none), once it has ended.
    // Waits without handling any event; a termination signal ends the wait with Interrupted.
    SearchResult search(const QByteArray &service) override;
    // One lookup, made on the calling thread.
    PasswordContent findGenericPassword(const QByteArray &service,
                                        const QByteArray &account) override;

    // Ends the read under way, if any, and joins its thread: a wait for the user is left (the
    // prompt stays up), any other call cancelled. Returns within about half a second.
    void finish();

    // One read, shared with its thread.
    struct Read;

private:
    std::shared_ptr<Read> m_read;
    std::thread m_thread;
};

} // namespace keyhaven::keychain
