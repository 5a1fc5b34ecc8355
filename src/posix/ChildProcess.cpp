#include "ChildProcess.h"

#include "ProcessWait.h"
#include "SpawnSetup.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace keyhaven::posix {
namespace {

// A killed child is gone at once; this bounds only the wait for one that the kernel holds (a
// read from a network file system that is not answering).
constexpr std::chrono::milliseconds ReapLimit{1000};

void addStandardStream(posix_spawn_file_actions_t &actions, int given, int target, int mode)
{
    if (given >= 0)
        posix_spawn_file_actions_adddup2(&actions, given, target);
    else
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", mode, 0);
}

} // namespace

ChildProcess::~ChildProcess()
{
    release();
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : m_pid(other.m_pid), m_pidfd(std::move(other.m_pidfd)), m_ended(other.m_ended),
      m_exit(other.m_exit)
{
    other.m_pid = -1;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept
{
    if (this != &other) {
        release();
        m_pid = other.m_pid;
        m_pidfd = std::move(other.m_pidfd);
        m_ended = other.m_ended;
        m_exit = other.m_exit;
        other.m_pid = -1;
    }
    return *this;
}

void ChildProcess::release()
{
    if (isRunning())
        killAndReap();
    m_pid = -1;
    m_pidfd.reset();
}

ChildProcess ChildProcess::spawn(const SpawnRequest &request, int &error)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(request.program.c_str()));
    for (const std::string &argument : request.arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &variable : request.environment)
        envp.push_back(const_cast<char *>(variable.c_str()));
    envp.push_back(nullptr);

    SpawnSetup setup;
    posix_spawn_file_actions_t &actions = *setup.actions();
    addStandardStream(actions, request.standardInput, STDIN_FILENO, O_RDONLY);
    addStandardStream(actions, request.standardOutput, STDOUT_FILENO, O_WRONLY);
    addStandardStream(actions, request.standardError, STDERR_FILENO, O_WRONLY);
    // Nothing else of ours reaches the child, whether or not it was opened close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    ChildProcess child;
    pid_t pid = -1;
    error = posix_spawn(&pid, request.program.c_str(), &actions, setup.attributes(), argv.data(),
                        envp.data());
    if (error != 0)
        return child;
    child.m_pid = pid;
#ifdef SYS_pidfd_open
    // Ours and not reaped yet: the id cannot name another process.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
        child.m_pidfd.reset(static_cast<int>(fd));
#endif
    return child;
}

bool ChildProcess::tryReap()
{
    if (m_pid <= 0)
        return false;
    if (m_ended)
        return true;
    siginfo_t info = {};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR)
            return false;
        // Not ours to reap any more (ECHILD): nothing is known of how it ended.
        m_ended = true;
        m_exit = {false, -1};
        return true;
    }
    if (info.si_pid == 0)
        return false;
    m_ended = true;
    m_exit = {info.si_code != CLD_EXITED, info.si_status};
    return true;
}

void ChildProcess::killAndReap()
{
    if (!isRunning())
        return;
    // It leads a session, and so a process group, of its own: whatever it started goes with it.
    ::kill(-m_pid, SIGKILL);
    ::kill(m_pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + ReapLimit;
    while (!tryReap() && std::chrono::steady_clock::now() < deadline) {
        if (m_pidfd.isValid()) {
            pollfd ended{m_pidfd.get(), POLLIN, 0};
            ::poll(&ended, 1, millisecondsUntil(deadline));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

} // namespace keyhaven::posix
