// GLib comes before any Qt header.
#include "LibsecretWait.h"
#include "posix/GLibOwners.h"

#include "KeychainPrefetch.h"
#include "LibsecretStore.h"
#include "posix/ProcessHandle.h"
#include "posix/TerminationPipe.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace keyhaven::keychain {

namespace {

// One read ahead, shared by the reading thread and the main thread; whichever lets go last
// releases it (with the secrets, wiped).
struct ReadAhead
{
    QByteArray service;
    // An eventfd that the main thread writes once: the secrets are due (Fetch), or not wanted.
    posix::UniqueFd due;
    // An eventfd, readable once `result` is set.
    posix::UniqueFd ended;
    std::mutex mutex;
    std::optional<SecretStore::SearchResult> result; // under `mutex`
};

constexpr quint64 Fetch = 1;
constexpr quint64 Drop = 2;

void post(const posix::UniqueFd &eventFd, quint64 value)
{
    [[maybe_unused]] const ssize_t written = ::write(eventFd.get(), &value, sizeof value);
}

// The main thread's hold on a read: tells the reading thread once whether the secrets are due;
// a read let go without that is dropped, so that the thread never waits for nothing.
class Hold
{
public:
    explicit Hold(std::shared_ptr<ReadAhead> readAhead) : m_readAhead(std::move(readAhead)) {}
    ~Hold()
    {
        if (!m_decided)
            post(m_readAhead->due, Drop);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

    ReadAhead &readAhead() const { return *m_readAhead; }
    void fetch()
    {
        m_decided = true;
        post(m_readAhead->due, Fetch);
    }

private:
    std::shared_ptr<ReadAhead> m_readAhead;
    bool m_decided = false;
};

std::unique_ptr<Hold> s_hold;

// On the reading thread: waits until the main thread has decided; true when the secrets are due.
bool secretsDue(const ReadAhead &readAhead)
{
    for (;;) {
        pollfd fd{readAhead.due.get(), POLLIN, 0};
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR)
            return false;
        quint64 verdict = 0;
        if (::read(readAhead.due.get(), &verdict, sizeof verdict) == sizeof verdict)
            return verdict == Fetch;
        if (errno != EAGAIN && errno != EINTR)
            return false;
    }
}

using BusPtr = glib::ObjectPtr<GDBusConnection>;

// The session bus, unless the bus name `unlessOwned` belongs to another process there (another
// instance runs; this one, which may already have taken the name by now, does not count); none
// also when there is no bus.
BusPtr busUnlessOwned(const QByteArray &unlessOwned)
{
    LibsecretWait wait(LibsecretWait::Signals::Ignore);
    BusPtr bus;
    wait.run([](GCancellable *cancellable, GAsyncReadyCallback done,
                gpointer data) { g_bus_get(G_BUS_TYPE_SESSION, cancellable, done, data); },
             [&](GAsyncResult *result) { bus.reset(g_bus_get_finish(result, nullptr)); });
    if (!bus)
        return nullptr;
    // The owner's process; a name without an owner gives an error.
    GVariant *reply = nullptr;
    wait.run(
        [&](GCancellable *cancellable, GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_call(
                bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", unlessOwned.constData()),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, done, data);
        },
        [&](GAsyncResult *result) {
            reply = g_dbus_connection_call_finish(bus.get(), result, nullptr);
        });
    if (reply == nullptr)
        return bus;
    guint32 owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    return owner == static_cast<guint32>(::getpid()) ? std::move(bus) : nullptr;
}

void readOnThread(const std::shared_ptr<ReadAhead> &readAhead, const QByteArray &unlessOwned)
{
    std::optional<SecretStore::SearchResult> result;
    // Held while the items are read: GLib keeps its shared connection only while someone holds
    // it, and libsecret would otherwise open a second one.
    if (const BusPtr bus = busUnlessOwned(unlessOwned)) {
        result = LibsecretStore::readWithoutUser(readAhead->service,
                                                 [&readAhead] { return secretsDue(*readAhead); });
    }
    {
        const std::lock_guard lock(readAhead->mutex);
        readAhead->result = std::move(result);
    }
    post(readAhead->ended, 1);
}

// Waits until the read has ended: true; false when a termination signal came first.
bool waitForEnd(const ReadAhead &readAhead)
{
    for (;;) {
        if (posix::terminationSignalPending())
            return false;
        const int wakeFd = posix::terminationSignalWakeFd();
        pollfd fds[2] = {{readAhead.ended.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[0].revents & POLLIN) != 0)
            return true; // (a poll that fails leaves the result to the mutex: none, or the read's)
        if (wakeFd >= 0 && fds[1].revents != 0)
            return false;
    }
}

} // namespace

void KeychainPrefetch::begin(const QByteArray &service, const QByteArray &unlessOwned)
{
    s_hold.reset();
    auto readAhead = std::make_shared<ReadAhead>();
    readAhead->service = service;
    readAhead->due = posix::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    readAhead->ended = posix::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!readAhead->due.isValid() || !readAhead->ended.isValid())
        return;
    try {
        std::thread(readOnThread, readAhead, unlessOwned).detach();
    } catch (const std::system_error &) {
        return; // no thread: the search is made when it is due
    }
    s_hold = std::make_unique<Hold>(std::move(readAhead));
}

std::optional<SecretStore::SearchResult> KeychainPrefetch::take(const QByteArray &service)
{
    const std::unique_ptr<Hold> hold = std::move(s_hold);
    if (!hold || hold->readAhead().service != service)
        return std::nullopt;
    // Keyhaven is quitting: no secret is asked for any more.
    if (posix::terminationSignalPending())
        return SecretStore::SearchResult{KeychainStatus::Interrupted, {}};
    hold->fetch();
    if (!waitForEnd(hold->readAhead()))
        return SecretStore::SearchResult{KeychainStatus::Interrupted, {}};
    const std::lock_guard lock(hold->readAhead().mutex);
    return std::exchange(hold->readAhead().result, std::nullopt);
}

void KeychainPrefetch::discard()
{
    s_hold.reset();
}

} // namespace keyhaven::keychain
