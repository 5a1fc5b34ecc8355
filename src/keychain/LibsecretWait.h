#pragma once

// GLib comes before any Qt header (Qt's keywords would break GLib's headers).
#include <gio/gio.h>

#include "posix/GLibOwners.h"

#include <functional>
#include <memory>

namespace keyhaven::keychain {

// Waits for libsecret's asynchronous calls, one after the other, each to its end, so that the
// caller sees them as synchronous. The wait iterates a main context of the thread's own that
// nothing else iterates: no Qt event is handled meanwhile.
//
// A termination signal (the wake descriptor of platform/TerminationSignals.h), or a stop
// descriptor that becomes readable, ends the wait for the call under way, and every call after it
// is refused: once interrupted, a wait stays interrupted. Each thread has a context of its own, so
// waits may run on several threads at once.
class LibsecretWait
{
public:
    // What a termination signal does to the call under way.
    enum class OnSignal {
        // Its cancellable is cancelled, and the call is given a moment to end; one that does not
        // end by then is left to end on its own.
        Cancel,
        // It gets no cancellable, and is left at once to end on its own. For a call that may
        // show the keyring's unlock prompt: libsecret answers a cancellation by dismissing the
        // prompt, and GNOME Keyring 42 aborts when an unlock prompt is dismissed while it waits
        // for the password. A prompt left up goes on waiting for the user.
        Leave,
    };

    // Whether a termination signal ends the wait. On the main thread it does; a thread that the
    // main thread never waits for without its own watch on the signals leaves its calls to end
    // by themselves (each D-Bus call is bounded).
    enum class Signals { EndTheWait, Ignore };

    // `stopFd`, when not -1, ends the wait like a termination signal once it is readable (its
    // owner ends the thread that waits); it is only polled, never read.
    explicit LibsecretWait(Signals signals = Signals::EndTheWait, int stopFd = -1);
    ~LibsecretWait();
    LibsecretWait(const LibsecretWait &) = delete;
    LibsecretWait &operator=(const LibsecretWait &) = delete;

    // Begins a call: passes on the cancellable (null for OnSignal::Leave), the callback and its
    // data.
    using Start = std::function<void(GCancellable *, GAsyncReadyCallback, gpointer)>;
    // Takes the call's result (its _finish function).
    using Finish = std::function<void(GAsyncResult *)>;

    // Runs one call. True when it ended and `finish` has taken its result; false when a
    // termination signal came first: the call was then not begun, or was cancelled (`finish`
    // may have run), or was left unfinished.
    bool run(const Start &start, const Finish &finish, OnSignal onSignal = OnSignal::Cancel);

    bool interrupted() const { return m_interrupted; }

private:
    static gboolean onWake(gint fd, GIOCondition condition, gpointer self);
    static gboolean onWindDownOver(gpointer self);

    GMainContext *m_context;
    bool m_watchSignals;
    int m_stopFd;
    glib::ObjectPtr<GCancellable> m_cancellable;
    bool m_interrupted = false;
    bool m_cancelOnSignal = true; // for the call under way
    bool m_givenUp = false;       // the call under way is left alone
};

} // namespace keyhaven::keychain
