#include "AgentSearch.h"

#include "posix/ProcessWait.h"
#include "posix/UnixSocket.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace keyhaven::guard {
namespace {

// The agent program prints its variables and exits within milliseconds; one that has not after
// this is stopped, as Keyhaven's own launch would.
constexpr std::chrono::milliseconds ProgramEndLimit{10000};
constexpr std::chrono::milliseconds ProgramKilledEndLimit{1000};
// A listening socket's flag in /proc/net/unix (__SO_ACCEPTCON).
constexpr unsigned long ListeningFlag = 0x10000;

std::string readFirstLine(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

struct ProcessFacts
{
    unsigned long long startTime = 0;
    uid_t owner = 0;
};

std::optional<ProcessFacts> processFacts(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    struct stat entry;
    if (::stat(folder.c_str(), &entry) != 0)
        return std::nullopt;
    const std::optional<unsigned long long> start = processStartTime(pid);
    if (!start)
        return std::nullopt;
    return ProcessFacts{*start, entry.st_uid};
}

// The sockfs inodes of the listening sockets bound at `path`.
std::set<unsigned long> listeningInodes(const std::string &path)
{
    std::set<unsigned long> inodes;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        // "Num RefCount Protocol Flags Type St Inode Path": seven fields, then the path.
        std::istringstream fields(line);
        std::string num, refCount, protocol, flags, type, state;
        unsigned long inode = 0;
        if (!(fields >> num >> refCount >> protocol >> flags >> type >> state >> inode))
            continue;
        std::string rest;
        std::getline(fields, rest);
        if (rest.size() < 2 || rest.front() != ' ' || rest.substr(1) != path)
            continue;
        if ((std::strtoul(flags.c_str(), nullptr, 16) & ListeningFlag) != 0)
            inodes.insert(inode);
    }
    return inodes;
}

// The paths of listening sockets named "agent.PID" in a folder "ssh-*": where ssh-agent puts the
// socket it chooses itself, PID being its program's.
std::vector<std::string> chosenSocketPaths(pid_t programPid)
{
    const std::string name = "/agent." + std::to_string(programPid);
    std::vector<std::string> paths;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        const std::size_t slash = line.find(" /");
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash + 1);
        if (path.size() <= name.size() ||
            path.compare(path.size() - name.size(), name.size(), name))
            continue;
        const std::string folder = path.substr(0, path.size() - name.size());
        const std::size_t folderName = folder.rfind('/');
        if (folderName != std::string::npos && folder.compare(folderName + 1, 4, "ssh-") == 0 &&
            std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    }
    return paths;
}

bool holdsSocket(pid_t pid, const std::set<unsigned long> &inodes)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = ::opendir(folder.c_str());
    if (fds == nullptr)
        return false;
    bool held = false;
    while (const dirent *fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.')
            continue;
        char target[64];
        const ssize_t size =
            ::readlink((folder + '/' + fd->d_name).c_str(), target, sizeof target - 1);
        if (size <= 0)
            continue;
        target[size] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
            held = true;
            break;
        }
    }
    ::closedir(fds);
    return held;
}

// The ssh-agent processes of this user, started no earlier than `notBefore`, that hold one of
// `inodes`; each taken through a pidfd while it was known to be that process.
std::optional<std::pair<posix::UniqueFd, pid_t>> findHolder(const std::set<unsigned long> &inodes,
                                                            unsigned long long notBefore)
{
    DIR *processes = ::opendir("/proc");
    if (processes == nullptr)
        return std::nullopt;
    std::optional<std::pair<posix::UniqueFd, pid_t>> found;
    while (const dirent *entry = ::readdir(processes)) {
        char *end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number <= 0)
            continue;
        const auto pid = static_cast<pid_t>(number);
        const std::optional<ProcessFacts> facts = processFacts(pid);
        if (!facts || facts->owner != ::getuid() || facts->startTime < notBefore ||
            readFirstLine("/proc/" + std::to_string(pid) + "/comm") != "ssh-agent" ||
            !holdsSocket(pid, inodes))
            continue;
        posix::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        // Opened while the process was still the one looked at: the same start, not ended.
        const std::optional<ProcessFacts> again = processFacts(pid);
        if (!pidfd.isValid() || !again || again->startTime != facts->startTime ||
            posix::pollReadable(pidfd.get(), std::chrono::milliseconds(0)))
            continue;
        found.emplace(std::move(pidfd), pid);
        break;
    }
    ::closedir(processes);
    return found;
}

} // namespace

std::optional<unsigned long long> processStartTime(pid_t pid)
{
    const std::string stat = readFirstLine("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Field 22 is the start time; the stream is at field 3.
    for (int index = 3; index < 22; ++index) {
        if (!(fields >> field))
            return std::nullopt;
    }
    unsigned long long start = 0;
    if (!(fields >> start))
        return std::nullopt;
    return start;
}

std::optional<LaunchedAgent> findLaunchedAgent(const LaunchFacts &launch)
{
    // Without its program the launch ran nothing.
    if (launch.programPid <= 0 || launch.programPidfd < 0)
        return std::nullopt;
    if (!posix::pollReadable(launch.programPidfd, ProgramEndLimit)) {
        ::syscall(SYS_pidfd_send_signal, launch.programPidfd, SIGKILL, nullptr, 0);
        posix::pollReadable(launch.programPidfd, ProgramKilledEndLimit);
    }

    const bool chosen = launch.requestedSocket.empty();
    const std::vector<std::string> paths = chosen
                                               ? chosenSocketPaths(launch.programPid)
                                               : std::vector<std::string>{launch.requestedSocket};
    for (const std::string &path : paths) {
        struct stat socket;
        if (::lstat(path.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode))
            continue;
        // The listener there was made by this launch's program, for this user.
        const posix::UniqueFd connection = posix::connectToSocket(path);
        const std::optional<posix::PeerCredentials> listener =
            connection.isValid() ? posix::peerCredentials(connection.get()) : std::nullopt;
        if (!listener || listener->pid != launch.programPid || listener->uid != ::getuid())
            continue;
        const std::set<unsigned long> inodes = listeningInodes(path);
        if (inodes.empty())
            continue;
        std::optional<std::pair<posix::UniqueFd, pid_t>> holder =
            findHolder(inodes, launch.notStartedBefore);
        if (!holder)
            continue;
        LaunchedAgent agent;
        agent.pidfd = std::move(holder->first);
        agent.pid = holder->second;
        agent.socketPath = path;
        agent.socket = socket;
        agent.choseItsPath = chosen;
        return agent;
    }
    return std::nullopt;
}

} // namespace keyhaven::guard
