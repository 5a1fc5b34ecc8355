#include "KeychainReadAhead.h"

#include "LibsecretStore.h"
#include "posix/TerminationPipe.h"
#include "posix/UniqueFd.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace keyhaven::keychain {

// One read, shared by its thread and the main thread.
struct KeychainReadAhead::Read
{
    QByteArray service;
    posix::UniqueFd due;   // written once by the main thread: the search takes the read
    posix::UniqueFd stop;  // written once by the main thread: the read is no longer wanted
    posix::UniqueFd ended; // written once by the reading thread, after `result` is set
    std::mutex mutex;
    std::optional<SearchResult> result; // under `mutex`
    bool taken = false;                 // main thread only
};

namespace {

void post(const posix::UniqueFd &eventFd)
{
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventFd.get(), &one, sizeof one);
}

// Waits until one of the descriptors is readable; its index, or -1 when the poll failed.
int waitForEither(int first, int second)
{
    for (;;) {
        pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
        const int ready = ::poll(fds, second >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
            return 0;
        if (second >= 0 && fds[1].revents != 0)
            return 1;
    }
}

void readOnThread(const std::shared_ptr<KeychainReadAhead::Read> &read)
{
    LibsecretStore::Control control;
    // The thread ends when its owner says so; the main thread alone watches the signals.
    control.endOnSignal = false;
    control.stopFd = read->stop.get();
    // Due when the search takes the read; a read dropped before that asks nothing.
    control.due = [&read] { return waitForEither(read->due.get(), read->stop.get()) == 0; };
    SecretStore::SearchResult result = LibsecretStore::search(read->service, control);
    {
        const std::lock_guard lock(read->mutex);
        read->result = std::move(result);
    }
    post(read->ended);
}

} // namespace

KeychainReadAhead::KeychainReadAhead() = default;

KeychainReadAhead::~KeychainReadAhead()
{
    finish();
}

void KeychainReadAhead::begin(const QByteArray &service)
{
    finish();
    auto read = std::make_shared<Read>();
    read->service = service;
    for (posix::UniqueFd *fd : {&read->due, &read->stop, &read->ended}) {
        *fd = posix::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd->isValid())
            return; // no read ahead: the search is made when it is due
    }
    try {
        m_thread = std::thread(readOnThread, read);
    } catch (const std::system_error &) {
        return;
    }
    m_read = std::move(read);
}

SecretStore::SearchResult KeychainReadAhead::search(const QByteArray &service)
{
    if (!m_read || m_read->taken || m_read->service != service)
        begin(service);
    if (!m_read) // no thread could be started: the search is made here
        return LibsecretStore().search(service);
    // Keyhaven is quitting: nothing is asked for any more.
    if (posix::terminationSignalPending())
        return {KeychainStatus::Interrupted, {}, {}};
    m_read->taken = true;
    post(m_read->due);
    if (waitForEither(m_read->ended.get(), posix::terminationSignalWakeFd()) != 0)
        return {KeychainStatus::Interrupted, {}, {}};
    std::optional<SearchResult> result;
    {
        const std::lock_guard lock(m_read->mutex);
        result = std::exchange(m_read->result, std::nullopt);
    }
    finish();
    if (!result)
        return {KeychainStatus::InternalComponent, {}, {}};
    return std::move(*result);
}

SecretStore::PasswordContent KeychainReadAhead::findGenericPassword(const QByteArray &service,
                                                                    const QByteArray &account)
{
    return LibsecretStore().findGenericPassword(service, account);
}

void KeychainReadAhead::finish()
{
    if (m_read)
        post(m_read->stop);
    if (m_thread.joinable())
        m_thread.join();
    m_read.reset();
}

} // namespace keyhaven::keychain
