// GLib comes before any Qt header.
#include "LibsecretWait.h"

#include <glib-unix.h>

#include "posix/TerminationPipe.h"

#include <poll.h>

namespace keyhaven::keychain {

namespace {

// How long a cancelled call may take to end before it is left alone.
constexpr guint WindDownMs = 500;

// The thread's own context for libsecret, kept while the thread lives. libsecret's shared Secret
// Service object gets its D-Bus signals in the context it was made in: a context made for one
// wait and then dropped would collect them for ever, while this one is drained at every wait.
GMainContext *threadContext()
{
    struct Holder
    {
        GMainContext *context = g_main_context_new();
        ~Holder() { g_main_context_unref(context); }
    };
    thread_local Holder holder;
    return holder.context;
}

// What one call has come to. The call's callback owns it once the wait has left the call alone.
struct Pending
{
    GAsyncResult *result = nullptr;
    bool abandoned = false;
};

void onCallDone(GObject * /*source*/, GAsyncResult *result, gpointer data)
{
    auto *pending = static_cast<Pending *>(data);
    if (pending->abandoned) {
        delete pending;
        return;
    }
    pending->result = G_ASYNC_RESULT(g_object_ref(result));
}

// A source attached to a context, detached and released when it goes.
struct SourceDestroy
{
    void operator()(GSource *source) const
    {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

} // namespace

LibsecretWait::LibsecretWait(Signals signals, int stopFd)
    : m_context(threadContext()), m_watchSignals(signals == Signals::EndTheWait), m_stopFd(stopFd),
      m_cancellable(g_cancellable_new())
{
    // libsecret's calls, and GDBus's under them, deliver their results to the thread's default
    // context at the time they are begun.
    g_main_context_push_thread_default(m_context);
}

LibsecretWait::~LibsecretWait()
{
    // What the objects released since the last call left queued (a proxy's signal subscriptions
    // are dropped from here) is handled now: on a thread that ends after its last wait, nothing
    // would run it.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_context_pop_thread_default(m_context);
}

bool LibsecretWait::run(const Start &start, const Finish &finish, OnSignal onSignal)
{
    if (m_watchSignals && posix::terminationSignalPending())
        m_interrupted = true;
    if (m_stopFd >= 0) {
        pollfd stop{m_stopFd, POLLIN, 0};
        if (::poll(&stop, 1, 0) > 0)
            m_interrupted = true;
    }
    if (m_interrupted)
        return false;

    m_cancelOnSignal = onSignal == OnSignal::Cancel;
    m_givenUp = false;
    auto *pending = new Pending;
    start(m_cancelOnSignal ? m_cancellable.get() : nullptr, &onCallDone, pending);

    const auto watch = [this](int fd) {
        SourcePtr source;
        if (fd >= 0) {
            source.reset(g_unix_fd_source_new(fd, G_IO_IN));
            g_source_set_callback(source.get(), G_SOURCE_FUNC(&LibsecretWait::onWake), this,
                                  nullptr);
            g_source_attach(source.get(), m_context);
        }
        return source;
    };
    SourcePtr wake = watch(m_watchSignals ? posix::terminationSignalWakeFd() : -1);
    SourcePtr stop = watch(m_stopFd);
    SourcePtr windDown;
    while (pending->result == nullptr && !m_givenUp) {
        if (m_interrupted && !windDown) {
            windDown.reset(g_timeout_source_new(WindDownMs));
            g_source_set_callback(windDown.get(), &LibsecretWait::onWindDownOver, this, nullptr);
            g_source_attach(windDown.get(), m_context);
        }
        g_main_context_iteration(m_context, TRUE);
    }
    wake.reset();
    stop.reset();
    windDown.reset();

    if (pending->result == nullptr) {
        // Still under way: its callback releases what it leaves, should it ever run.
        pending->abandoned = true;
        return false;
    }
    {
        const glib::ObjectPtr<GAsyncResult> result(pending->result);
        delete pending;
        finish(result.get());
    }
    // What the call left queued (signals of the objects it made, the clean-up of those it
    // released with its result) is handled now, not at the next wait.
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    return !m_interrupted;
}

gboolean LibsecretWait::onWake(gint /*fd*/, GIOCondition /*condition*/, gpointer self)
{
    auto *wait = static_cast<LibsecretWait *>(self);
    wait->m_interrupted = true;
    if (wait->m_cancelOnSignal)
        g_cancellable_cancel(wait->m_cancellable.get());
    else
        wait->m_givenUp = true;
    return G_SOURCE_REMOVE;
}

gboolean LibsecretWait::onWindDownOver(gpointer self)
{
    static_cast<LibsecretWait *>(self)->m_givenUp = true;
    return G_SOURCE_REMOVE;
}

} // namespace keyhaven::keychain
