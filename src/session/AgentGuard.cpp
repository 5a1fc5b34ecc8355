#include "AgentGuard.h"

#include "platform/Log.h"
#include "posix/GuardProtocol.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace keyhaven::session {
namespace {

using guard::ChannelFd;
using guard::Tag;

// How long a quit waits for the guard to end. A guard told that everything was stopped ends at
// once; one that still has an agent to stop finishes on its own after this process has gone.
constexpr int QuitWaitMs = 1000;

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// Paths go to the guard absolute: it does not share this process's working directory.
QByteArray absolutePath(const QString &path)
{
    return QFile::encodeName(QFileInfo(path).absoluteFilePath());
}

struct Spawned
{
    pid_t pid = -1;
    int error = 0; // the system error number when there is no process
};

// Spawns `program` with `channel` as its descriptor ChannelFd, /dev/null as standard input and
// output, standard error shared, in a session of its own, with every signal at its default and
// none blocked.
Spawned spawnGuard(const QByteArray &program, int channel)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, channel, ChannelFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *const argv[] = {const_cast<char *>(program.constData()), nullptr};
    Spawned spawned;
    spawned.error =
        posix_spawn(&spawned.pid, program.constData(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned.error != 0)
        spawned.pid = -1;
    return spawned;
}

QString describeEnd(const siginfo_t &end)
{
    if (end.si_code == CLD_EXITED)
        return QStringLiteral("exited with status %1").arg(end.si_status);
    return QStringLiteral("ended by signal %1 (%2)")
        .arg(QString::number(end.si_status), QString::fromLocal8Bit(strsignal(end.si_status)));
}

} // namespace

AgentGuard::AgentGuard(QString program) : m_program(std::move(program)) {}

AgentGuard::~AgentGuard()
{
    quit();
}

QString AgentGuard::defaultProgram()
{
    // The link itself, not QCoreApplication: the controller, and this with it, is made before the
    // application object.
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(executable).absolutePath() + QStringLiteral("/keyhaven-guard");
}

bool AgentGuard::start()
{
    if (isRunning())
        return true;
    if (!QFileInfo(m_program).isExecutable()) {
        if (!m_reportedMissing)
            platform::logWarning(
                QStringLiteral("No agent guard: %1 is missing. Should Keyhaven be killed, its "
                               "agent will stay")
                    .arg(m_program));
        m_reportedMissing = true;
        return false;
    }
    // A guard found gone by a message, not reaped yet, goes first.
    if (m_pid > 0)
        reap(QuitWaitMs);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        const int error = errno;
        platform::logError(
            QStringLiteral("Cannot start the agent guard: %1").arg(systemError(error)));
        return false;
    }
    posix::UniqueFd ours(ends[0]);
    posix::UniqueFd theirs(ends[1]);
    // dup2 onto itself would leave close-on-exec set.
    if (theirs.get() == ChannelFd)
        theirs.reset(::fcntl(ends[1], F_DUPFD_CLOEXEC, ChannelFd + 1));
    const Spawned spawned = spawnGuard(QFile::encodeName(m_program), theirs.get());
    if (spawned.pid < 0) {
        platform::logError(QStringLiteral("Cannot start the agent guard %1: %2")
                               .arg(m_program, systemError(spawned.error)));
        return false;
    }
    m_pid = spawned.pid;
    m_channel = std::move(ours);
    // Our child, so its id stays its own until it is reaped.
    const long pidfd = ::syscall(SYS_pidfd_open, m_pid, 0);
    if (pidfd >= 0) {
        m_pidfd.reset(static_cast<int>(pidfd));
        m_endNotifier = new QSocketNotifier(m_pidfd.get(), QSocketNotifier::Read, this);
        connect(m_endNotifier, &QSocketNotifier::activated, this, &AgentGuard::guardEnded);
    }
    if (m_envFile)
        send(static_cast<char>(Tag::EnvFile), absolutePath(*m_envFile));
    return true;
}

void AgentGuard::watchAgent(const posix::ProcessHandle &agent, const QString &socketPath)
{
    if (!isRunning())
        return;
    if (agent.pidfd() < 0) {
        platform::logWarning(
            QStringLiteral("The agent guard cannot watch ssh-agent %1: no pidfd for it")
                .arg(agent.pid()));
        return;
    }
    guard::AgentRecord record;
    record.pid = agent.pid();
    const QByteArray socket = absolutePath(socketPath);
    struct stat entry;
    if (::lstat(socket.constData(), &entry) == 0 && S_ISSOCK(entry.st_mode)) {
        record.device = entry.st_dev;
        record.inode = entry.st_ino;
        record.changedSeconds = entry.st_ctim.tv_sec;
        record.changedNanoseconds = entry.st_ctim.tv_nsec;
    }
    send(static_cast<char>(Tag::Agent),
         QByteArray(reinterpret_cast<const char *>(&record), sizeof record) + socket,
         agent.pidfd());
}

void AgentGuard::forgetAgent()
{
    if (isRunning())
        send(static_cast<char>(Tag::AgentStopped), {});
}

void AgentGuard::setEnvFile(const std::optional<QString> &path)
{
    m_envFile = path;
    if (!isRunning())
        return;
    if (path)
        send(static_cast<char>(Tag::EnvFile), absolutePath(*path));
    else
        send(static_cast<char>(Tag::NoEnvFile), {});
}

void AgentGuard::quit()
{
    if (m_pid > 0)
        reap(QuitWaitMs);
}

bool AgentGuard::send(char tag, const QByteArray &body, int fd)
{
    QByteArray packet = tag + body;
    iovec data{packet.data(), static_cast<size_t>(packet.size())};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    }
    // Never blocks the main thread, and a guard that is gone raises no SIGPIPE.
    ssize_t sent;
    do {
        sent = ::sendmsg(m_channel.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent == packet.size())
        return true;
    const int error = sent < 0 ? errno : EMSGSIZE;
    platform::logWarning(
        QStringLiteral("Cannot reach the agent guard: %1").arg(systemError(error)));
    if (error == EPIPE || error == ECONNRESET)
        m_channel.reset(); // it is gone; it is reaped when its end is seen
    return false;
}

void AgentGuard::guardEnded()
{
    const bool unexpected = m_channel.isValid();
    const std::optional<siginfo_t> end = reap(0);
    if (unexpected && end) {
        platform::logWarning(
            QStringLiteral("The agent guard (process %1) %2; Keyhaven goes on without it")
                .arg(QString::number(end->si_pid), describeEnd(*end)));
    }
}

std::optional<siginfo_t> AgentGuard::reap(int waitMs)
{
    // This may run inside the notifier's own signal.
    if (m_endNotifier != nullptr) {
        m_endNotifier->setEnabled(false);
        m_endNotifier->deleteLater();
        m_endNotifier = nullptr;
    }
    m_channel.reset();
    if (m_pidfd.isValid()) {
        pollfd ended{m_pidfd.get(), POLLIN, 0};
        while (::poll(&ended, 1, waitMs) < 0 && errno == EINTR) {
        }
    }
    siginfo_t end{};
    const bool reaped =
        ::waitid(P_PID, static_cast<id_t>(m_pid), &end, WEXITED | WNOHANG) == 0 && end.si_pid != 0;
    // Not ended yet: it is finishing its work, and is reparented when this process ends.
    m_pidfd.reset();
    m_pid = -1;
    return reaped ? std::optional(end) : std::nullopt;
}

} // namespace keyhaven::session
