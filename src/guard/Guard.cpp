#include "Guard.h"

#include "AgentSearch.h"
#include "SessionRestore.h"
#include "posix/GuardProtocol.h"
#include "posix/ProcessWait.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace keyhaven::guard {
namespace {

using std::chrono::milliseconds;

// How long the agent gets to end on SIGTERM before SIGKILL, and then to be gone.
constexpr milliseconds TermGrace{2000};
constexpr milliseconds KillGrace{1000};
// How long a guard waits for another that is doing the work (bounded by that work's own limits)
// before it does the work itself, and how often it looks.
constexpr milliseconds LedgerWait{30000};
constexpr milliseconds LedgerLook{20};

// 0 on success, else the system error number.
int sendSignal(const Fd &pidfd, int signal)
{
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0)
        return 0;
    return errno;
}

bool hasEnded(const Fd &pidfd, milliseconds limit)
{
    return posix::pollReadable(pidfd.get(), limit);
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

// The four NUL-ended texts of a SessionPublished message; none when it is not that.
std::optional<std::vector<std::string>> nulTerminatedTexts(std::string_view body, std::size_t count)
{
    std::vector<std::string> texts;
    while (texts.size() < count) {
        const std::size_t end = body.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;
        texts.emplace_back(body.substr(0, end));
        body.remove_prefix(end + 1);
    }
    if (!body.empty())
        return std::nullopt;
    return texts;
}

posix::AgentVariables agentVariables(const std::string &socket, const std::string &pid)
{
    posix::AgentVariables variables;
    if (!socket.empty())
        variables.emplace(posix::AuthSocketVariable, socket);
    if (!pid.empty())
        variables.emplace(posix::AgentPidVariable, pid);
    return variables;
}

} // namespace

void Watch::apply(std::string_view message, Fd fd)
{
    if (message.empty())
        return;
    const std::string_view body = message.substr(1);
    switch (static_cast<Tag>(message.front())) {
    case Tag::Ledger:
        if (fd.isValid())
            m_ledger = std::move(fd);
        return;
    case Tag::Launch:
        m_launch = Launch{std::string(body), Fd(), -1};
        return;
    case Tag::LaunchProgram: {
        LaunchRecord record;
        if (!m_launch || !fd.isValid() || body.size() != sizeof record)
            return;
        std::memcpy(&record, body.data(), sizeof record);
        m_launch->programPidfd = std::move(fd);
        m_launch->programPid = static_cast<pid_t>(record.pid);
        return;
    }
    case Tag::LaunchFailed:
        m_launch.reset();
        return;
    case Tag::Agent: {
        AgentRecord record;
        if (!fd.isValid() || body.size() < sizeof record)
            return;
        std::memcpy(&record, body.data(), sizeof record);
        m_launch.reset();
        m_agent = Agent{std::move(fd),
                        static_cast<pid_t>(record.pid),
                        static_cast<dev_t>(record.device),
                        static_cast<ino_t>(record.inode),
                        {static_cast<time_t>(record.changedSeconds),
                         static_cast<long>(record.changedNanoseconds)},
                        std::string(body.substr(sizeof record)),
                        record.choseItsPath != 0};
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
    case Tag::SessionPublished:
        if (const auto texts = nulTerminatedTexts(body, 4)) {
            m_session = Session{agentVariables(texts->at(0), texts->at(1)),
                                agentVariables(texts->at(2), texts->at(3)), false};
        }
        return;
    case Tag::SessionManagerTook:
        if (m_session)
            m_session->managerTook = true;
        return;
    case Tag::SessionWithdrawn:
        m_session.reset();
        return;
    }
}

bool Watch::claimWork()
{
    if (!m_ledger.isValid())
        return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + LedgerWait;
    // The lock goes with the guard that holds it, also when that guard is killed.
    while (::flock(m_ledger.get(), LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(LedgerLook);
    }
    char done = 0;
    return ::pread(m_ledger.get(), &done, 1, 0) != 1 || done == 0;
}

void Watch::markWorkDone()
{
    if (!m_ledger.isValid())
        return;
    const char done = 1;
    [[maybe_unused]] const ssize_t written = ::pwrite(m_ledger.get(), &done, 1, 0);
    ::flock(m_ledger.get(), LOCK_UN);
}

void Watch::stopAgent(std::string &done)
{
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
    if (!m_agent)
        return;

    const std::string agent = "ssh-agent " + std::to_string(m_agent->pid);
    bool ended = false;
    if (agentSignalled) {
        ended = hasEnded(m_agent->pidfd, TermGrace);
        if (ended) {
            report("stopped " + agent);
        } else if (sendSignal(m_agent->pidfd, SIGKILL) == 0) {
            ended = hasEnded(m_agent->pidfd, KillGrace);
            report("killed " + agent + " (it did not end on SIGTERM)");
        }
    } else {
        ended = hasEnded(m_agent->pidfd, milliseconds(0));
        report(agent + (ended ? " had already ended" : " could not be signalled"));
    }
    if (!ended) {
        report(agent + " has not ended");
        return;
    }
    if (m_agent->device == 0 && m_agent->inode == 0)
        return;
    // An agent that was killed, or had ended before, left its socket behind. Only that very
    // socket goes: not whatever has been put at the path since.
    struct stat entry;
    const std::string &socket = m_agent->socketPath;
    if (::lstat(socket.c_str(), &entry) == 0 && S_ISSOCK(entry.st_mode) &&
        entry.st_dev == m_agent->device && entry.st_ino == m_agent->inode &&
        entry.st_ctim.tv_sec == m_agent->changed.tv_sec &&
        entry.st_ctim.tv_nsec == m_agent->changed.tv_nsec && ::unlink(socket.c_str()) == 0) {
        report("removed " + socket);
        // The folder the agent made for its socket, once empty.
        if (m_agent->choseItsPath)
            ::rmdir(socket.substr(0, socket.rfind('/')).c_str());
    }
}

void Watch::cleanUp()
{
    if (isEmpty() || !claimWork())
        return;
    std::string done;

    // Killed during a launch: the agent that the launch left running is found by its socket.
    if (!m_agent && m_launch) {
        LaunchFacts facts{m_launch->requestedSocket, m_launch->programPid,
                          m_launch->programPidfd.get(), m_startTime};
        if (std::optional<LaunchedAgent> found = findLaunchedAgent(facts)) {
            m_agent = Agent{std::move(found->pidfd), found->pid,
                            found->socket.st_dev,    found->socket.st_ino,
                            found->socket.st_ctim,   found->socketPath,
                            found->choseItsPath};
            done = "found ssh-agent " + std::to_string(found->pid) + " of an unfinished launch";
        }
    }
    stopAgent(done);

    if (m_session) {
        const std::string given =
            giveBackSession(m_session->ours, m_session->inherited, m_session->managerTook);
        if (!given.empty())
            done += (done.empty() ? "" : "; ") + given;
    }
    markWorkDone();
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
