#include "Guard.h"

#include "posix/GuardProtocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace keyhaven::guard {
namespace {

// How long the agent gets to end on SIGTERM before SIGKILL, and then to be gone.
constexpr std::chrono::milliseconds TermGrace{2000};
constexpr std::chrono::milliseconds KillGrace{1000};

// 0 on success, else the system error number.
int sendSignal(const Fd &pidfd, int signal)
{
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0)
        return 0;
    return errno;
}

// True once the process has ended (a pidfd polls readable then), false when it has not within
// `limit`.
bool waitForEnd(const Fd &pidfd, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{pidfd.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

// Removes the entry at `path` as Keyhaven's own stop would: anything but a directory (or a link
// to one). True when something was removed.
bool removeUnlessDirectory(const std::string &path)
{
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0 || S_ISDIR(entry.st_mode))
        return false;
    struct stat target;
    if (S_ISLNK(entry.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
        return false;
    return ::unlink(path.c_str()) == 0;
}

} // namespace

void Watch::apply(std::string_view message, Fd fd)
{
    if (message.empty())
        return;
    const std::string_view body = message.substr(1);
    switch (static_cast<Tag>(message.front())) {
    case Tag::Agent: {
        AgentRecord record;
        if (!fd.isValid() || body.size() < sizeof record)
            return;
        std::memcpy(&record, body.data(), sizeof record);
        m_agent = Agent{std::move(fd),
                        static_cast<pid_t>(record.pid),
                        static_cast<dev_t>(record.device),
                        static_cast<ino_t>(record.inode),
                        {static_cast<time_t>(record.changedSeconds),
                         static_cast<long>(record.changedNanoseconds)},
                        std::string(body.substr(sizeof record))};
        return;
    }
    case Tag::AgentStopped:
        m_agent.reset();
        return;
    case Tag::EnvFile:
        if (!body.empty())
            m_envFile = std::string(body);
        return;
    case Tag::NoEnvFile:
        m_envFile.reset();
        return;
    }
}

void Watch::cleanUp()
{
    if (isEmpty())
        return;
    std::string done;
    const auto report = [&done](const std::string &what) {
        done += done.empty() ? "" : "; ";
        done += what;
    };

    // Signalled first, as Keyhaven's own stop does; the file goes while the agent ends.
    bool agentSignalled = false;
    if (m_agent)
        agentSignalled = sendSignal(m_agent->pidfd, SIGTERM) == 0;
    if (m_envFile && removeUnlessDirectory(*m_envFile))
        report("removed " + *m_envFile);

    if (m_agent) {
        const std::string agent = "ssh-agent " + std::to_string(m_agent->pid);
        bool ended = false;
        if (agentSignalled) {
            ended = waitForEnd(m_agent->pidfd, TermGrace);
            if (ended) {
                report("stopped " + agent);
            } else if (sendSignal(m_agent->pidfd, SIGKILL) == 0) {
                ended = waitForEnd(m_agent->pidfd, KillGrace);
                report("killed " + agent + " (it did not end on SIGTERM)");
            }
        } else {
            ended = waitForEnd(m_agent->pidfd, std::chrono::milliseconds(0));
            report(agent + (ended ? " had already ended" : " could not be signalled"));
        }
        if (!ended) {
            report(agent + " has not ended");
        } else if (m_agent->device != 0 || m_agent->inode != 0) {
            // An agent that was killed, or had ended before, left its socket behind. Only that
            // very socket goes: not whatever has been put at the path since.
            struct stat entry;
            const std::string &socket = m_agent->socketPath;
            if (::lstat(socket.c_str(), &entry) == 0 && S_ISSOCK(entry.st_mode) &&
                entry.st_dev == m_agent->device && entry.st_ino == m_agent->inode &&
                entry.st_ctim.tv_sec == m_agent->changed.tv_sec &&
                entry.st_ctim.tv_nsec == m_agent->changed.tv_nsec && ::unlink(socket.c_str()) == 0)
                report("removed " + socket);
        }
    }
    if (done.empty())
        done = "nothing was left to do";
    std::fprintf(stderr, "keyhaven-guard: Keyhaven ended without a quit: %s\n", done.c_str());
}

void serve(int channel, Watch &watch)
{
    std::vector<char> buffer(MaxMessageSize);
    constexpr int MaxFds = 4;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxFds)];
    for (;;) {
        iovec data{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t size = ::recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
        if (size < 0 && errno == EINTR)
            continue;
        if (size <= 0)
            return; // Keyhaven's end is closed: by a quit or by its death

        std::vector<Fd> fds;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.emplace_back(fd);
            }
        }
        if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || fds.size() > 1)
            continue; // not a message of ours; what came with it is closed
        watch.apply(std::string_view(buffer.data(), static_cast<std::size_t>(size)),
                    fds.empty() ? Fd() : std::move(fds.front()));
    }
}

} // namespace keyhaven::guard
