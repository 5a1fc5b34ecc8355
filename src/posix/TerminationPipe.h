#pragma once

#include "UniqueFd.h"

namespace keyhaven::posix {

// SIGTERM, SIGINT and SIGHUP, caught into a socket pair: the handler only write()s the signal's
// number as one byte, and whoever owns the pipe reads it on its own thread when it likes.
//
// The signals are not blocked (no signalfd): a blocked mask would be inherited by child
// processes, and ssh-agent would then ignore SIGTERM. One pipe is active at a time.
class TerminationPipe
{
public:
    // Installs the handlers. Not active (isActive() false) when another pipe is, or when the
    // socket pair cannot be made; `error` is then the system error number (EBUSY for the first).
    TerminationPipe();
    // Puts the default handlers back.
    ~TerminationPipe();
    TerminationPipe(const TerminationPipe &) = delete;
    TerminationPipe &operator=(const TerminationPipe &) = delete;

    bool isActive() const { return m_readEnd.isValid(); }
    int error() const { return m_error; }
    // Non-blocking; readable while a caught signal waits to be taken.
    int readFd() const { return m_readEnd.get(); }
    // Reads what has arrived and calls `take` with each signal, in order; then nothing is pending.
    template <typename Take> void takeSignals(Take &&take)
    {
        unsigned char signals[16];
        int count;
        while ((count = readSome(signals, sizeof signals)) > 0) {
            for (int i = 0; i < count; ++i)
                take(static_cast<int>(signals[i]));
        }
        clearPending();
    }

private:
    int readSome(unsigned char *buffer, int size);
    void clearPending();

    UniqueFd m_writeEnd;
    UniqueFd m_readEnd;
    int m_error = 0;
};

// True from the arrival of a caught signal until its pipe's owner has taken it: work that holds
// the main thread can stop early instead of delaying the quit.
bool terminationSignalPending();

// The active pipe's read end, or -1 when none is active. A wait that holds the main thread (a
// child, the keyring) adds it to its poll() so that it ends as soon as a termination signal
// arrives. Never read from it: its owner does.
int terminationSignalWakeFd();

// True while a caught signal waits in the active pipe (a poll of it, not a read).
bool terminationSignalWaiting();

} // namespace keyhaven::posix
