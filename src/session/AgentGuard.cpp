#include "AgentGuard.h"

#include "platform/Log.h"
#include "posix/GuardProtocol.h"
#include "posix/SpawnSetup.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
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

// How long a quit waits for the guards to end. Guards told that everything was stopped end at
// once; one that still has an agent to stop finishes on its own after this process has gone.
constexpr int QuitWaitMs = 1000;
// A guard that ends this soon after its start counts as one that cannot run here; after a few of
// those in a row, no new one is started.
constexpr qint64 QuickEndMs = 1000;
constexpr int MaxQuickEnds = 5;

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// Paths go to the guard absolute: it does not share this process's working directory.
QByteArray absolutePath(const QString &path)
{
    return QFile::encodeName(QFileInfo(path).absoluteFilePath());
}

QByteArray packet(char tag, const QByteArray &body)
{
    return tag + body;
}

// Sends one packet with an optional descriptor. Never blocks, and raises no SIGPIPE. 0, or the
// system error number. Safe in a child between fork and exec.
int sendPacket(int channel, const char *bytes, size_t size, int fd)
{
    iovec data{const_cast<char *>(bytes), size};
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
    ssize_t sent;
    do {
        sent = ::sendmsg(channel, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size))
        return 0;
    return sent < 0 ? errno : EMSGSIZE;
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
    posix::SpawnSetup setup;
    posix_spawn_file_actions_adddup2(setup.actions(), channel, ChannelFd);
    posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char *const argv[] = {const_cast<char *>(program.constData()), nullptr};
    Spawned spawned;
    spawned.error = posix_spawn(&spawned.pid, program.constData(), setup.actions(),
                                setup.attributes(), argv, environ);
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

// SSH_AUTH_SOCK and SSH_AGENT_PID as the guard reads them: each text ended by a NUL byte.
QByteArray agentTexts(const QMap<QString, QString> &variables)
{
    return QFile::encodeName(variables.value(QStringLiteral("SSH_AUTH_SOCK"))) + '\0' +
           variables.value(QStringLiteral("SSH_AGENT_PID")).toLatin1() + '\0';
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

bool AgentGuard::isRunning() const
{
    return std::any_of(m_guards.begin(), m_guards.end(),
                       [](const Guard &guard) { return guard.channel.isValid(); });
}

QList<pid_t> AgentGuard::pids() const
{
    QList<pid_t> running;
    for (const Guard &guard : m_guards) {
        if (guard.channel.isValid())
            running << guard.pid;
    }
    return running;
}

bool AgentGuard::start()
{
    if (m_quit)
        return false;
    for (Guard &guard : m_guards) {
        if (!guard.channel.isValid() && !startGuard(guard))
            break;
    }
    return isRunning();
}

bool AgentGuard::startGuard(Guard &guard)
{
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
    if (guard.pid > 0) {
        QElapsedTimer now;
        now.start();
        reap(guard, now, QuitWaitMs);
    }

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
    guard.pid = spawned.pid;
    guard.channel = std::move(ours);
    guard.started.start();
    // Our child, so its id stays its own until it is reaped.
    const long pidfd = ::syscall(SYS_pidfd_open, guard.pid, 0);
    if (pidfd >= 0) {
        guard.pidfd.reset(static_cast<int>(pidfd));
        guard.endNotifier = new QSocketNotifier(guard.pidfd.get(), QSocketNotifier::Read, this);
        connect(guard.endNotifier, &QSocketNotifier::activated, this,
                [this, &guard] { guardEnded(guard); });
    }

    // Everything it is to know, in the order it happened.
    const posix::UniqueFd ledger(ledgerForNewGuard());
    if (ledger.isValid())
        send(guard, packet(static_cast<char>(Tag::Ledger), {}), ledger.get());
    for (const auto &[topic, message] : m_told)
        send(guard, message.packet, message.fd.get());
    return true;
}

int AgentGuard::ledgerForNewGuard()
{
    if (!m_ledger.isValid()) {
        m_ledger.reset(::memfd_create("keyhaven-guard-ledger", MFD_CLOEXEC));
        if (!m_ledger.isValid() || ::ftruncate(m_ledger.get(), 1) != 0) {
            m_ledger.reset();
            return -1;
        }
    }
    // A description of its own for each guard: the lock on the file is then each guard's own.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(m_ledger.get());
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    return fd >= 0 ? fd : ::fcntl(m_ledger.get(), F_DUPFD_CLOEXEC, 0);
}

void AgentGuard::announceLaunch(const std::optional<QString> &requestedSocket)
{
    tell(Topic::Launch, static_cast<char>(Tag::Launch),
         requestedSocket ? absolutePath(*requestedSocket) : QByteArray());
}

std::function<void()> AgentGuard::launchReporter() const
{
    std::array<int, 2> channels{-1, -1};
    for (std::size_t i = 0; i < m_guards.size(); ++i)
        channels[i] = m_guards[i].channel.get();
    return [channels] {
        guard::LaunchRecord record;
        record.pid = ::getpid();
        char bytes[1 + sizeof record];
        bytes[0] = static_cast<char>(Tag::LaunchProgram);
        std::memcpy(bytes + 1, &record, sizeof record);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
        if (pidfd < 0)
            return;
        for (const int channel : channels) {
            if (channel >= 0)
                sendPacket(channel, bytes, sizeof bytes, pidfd);
        }
        ::close(pidfd);
    };
}

void AgentGuard::launchFailed()
{
    forget(Topic::Launch, static_cast<char>(Tag::LaunchFailed));
}

void AgentGuard::watchAgent(const posix::ProcessHandle &agent, const QString &socketPath,
                            bool choseItsPath)
{
    // The agent ends the launch, for the guards as here.
    m_told.erase(Topic::Launch);
    if (agent.pidfd() < 0) {
        platform::logWarning(
            QStringLiteral("The agent guard cannot watch ssh-agent %1: no pidfd for it")
                .arg(agent.pid()));
        forget(Topic::Agent, static_cast<char>(Tag::AgentStopped));
        return;
    }
    guard::AgentRecord record;
    record.pid = agent.pid();
    record.choseItsPath = choseItsPath ? 1 : 0;
    const QByteArray socket = absolutePath(socketPath);
    struct stat entry;
    if (::lstat(socket.constData(), &entry) == 0 && S_ISSOCK(entry.st_mode)) {
        record.device = entry.st_dev;
        record.inode = entry.st_ino;
        record.changedSeconds = entry.st_ctim.tv_sec;
        record.changedNanoseconds = entry.st_ctim.tv_nsec;
    }
    tell(Topic::Agent, static_cast<char>(Tag::Agent),
         QByteArray(reinterpret_cast<const char *>(&record), sizeof record) + socket,
         agent.pidfd());
}

void AgentGuard::forgetAgent()
{
    forget(Topic::Agent, static_cast<char>(Tag::AgentStopped));
}

void AgentGuard::setEnvFile(const std::optional<QString> &path)
{
    if (path)
        tell(Topic::EnvFile, static_cast<char>(Tag::EnvFile), absolutePath(*path));
    else
        forget(Topic::EnvFile, static_cast<char>(Tag::NoEnvFile));
}

void AgentGuard::sessionPublished(const QMap<QString, QString> &ours,
                                  const QMap<QString, QString> &inherited)
{
    m_told.erase(Topic::SessionManagerTook);
    tell(Topic::Session, static_cast<char>(Tag::SessionPublished),
         agentTexts(ours) + agentTexts(inherited));
}

void AgentGuard::sessionManagerTook()
{
    if (m_told.count(Topic::Session) != 0)
        tell(Topic::SessionManagerTook, static_cast<char>(Tag::SessionManagerTook), {});
}

void AgentGuard::sessionWithdrawn()
{
    m_told.erase(Topic::SessionManagerTook);
    forget(Topic::Session, static_cast<char>(Tag::SessionWithdrawn));
}

void AgentGuard::tell(Topic topic, char tag, const QByteArray &body, int fd, bool keep)
{
    const QByteArray message = packet(tag, body);
    for (Guard &guard : m_guards) {
        if (guard.channel.isValid())
            send(guard, message, fd);
    }
    if (!keep)
        return;
    // Our own copy of the descriptor: the caller's may go before a later guard is told.
    posix::UniqueFd copy(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
    m_told[topic] = Message{message, std::move(copy)};
}

void AgentGuard::forget(Topic topic, char tag)
{
    const bool told = m_told.erase(topic) != 0;
    if (told)
        tell(topic, tag, {}, -1, false);
}

bool AgentGuard::send(Guard &guard, const QByteArray &message, int fd)
{
    const int error = sendPacket(guard.channel.get(), message.constData(),
                                 static_cast<size_t>(message.size()), fd);
    if (error == 0)
        return true;
    platform::logWarning(
        QStringLiteral("Cannot reach the agent guard: %1").arg(systemError(error)));
    if (error == EPIPE || error == ECONNRESET)
        guard.channel.reset(); // it is gone; it is reaped, and replaced, when its end is seen
    return false;
}

void AgentGuard::guardEnded(Guard &guard)
{
    if (m_quit)
        return;
    const qint64 lived = guard.started.elapsed();
    QElapsedTimer now;
    now.start();
    const std::optional<siginfo_t> end = reap(guard, now, 0);
    const QString what = end ? describeEnd(*end) : QStringLiteral("ended");
    m_quickEnds = lived < QuickEndMs ? m_quickEnds + 1 : 0;
    if (m_quickEnds >= MaxQuickEnds) {
        platform::logError(QStringLiteral("The agent guard (process %1) %2, as the %3 before it "
                                          "did soon after their start; no new one is started")
                               .arg(QString::number(end ? end->si_pid : -1), what,
                                    QString::number(MaxQuickEnds - 1)));
        return;
    }
    // The running agent is never left without a guard for longer than this.
    const bool replaced = startGuard(guard);
    platform::logWarning(QStringLiteral("The agent guard (process %1) %2; %3")
                             .arg(QString::number(end ? end->si_pid : -1), what,
                                  replaced
                                      ? QStringLiteral("process %1 takes its place").arg(guard.pid)
                                      : QStringLiteral("Keyhaven goes on without it")));
}

void AgentGuard::quit()
{
    m_quit = true;
    // All channels close first, so that the guards end together.
    for (Guard &guard : m_guards)
        guard.channel.reset();
    QElapsedTimer clock;
    clock.start();
    for (Guard &guard : m_guards) {
        if (guard.pid > 0)
            reap(guard, clock, QuitWaitMs);
    }
}

std::optional<siginfo_t> AgentGuard::reap(Guard &guard, const QElapsedTimer &clock, int deadlineMs)
{
    // This may run inside the notifier's own signal.
    if (guard.endNotifier != nullptr) {
        guard.endNotifier->setEnabled(false);
        guard.endNotifier->deleteLater();
        guard.endNotifier = nullptr;
    }
    guard.channel.reset();
    if (guard.pidfd.isValid()) {
        pollfd ended{guard.pidfd.get(), POLLIN, 0};
        int left;
        while ((left = static_cast<int>(std::max<qint64>(deadlineMs - clock.elapsed(), 0))),
               ::poll(&ended, 1, left) < 0 && errno == EINTR) {
        }
    }
    siginfo_t end{};
    const bool reaped =
        ::waitid(P_PID, static_cast<id_t>(guard.pid), &end, WEXITED | WNOHANG) == 0 &&
        end.si_pid != 0;
    // Not ended yet: it is finishing its work, and is reparented when this process ends.
    guard.pidfd.reset();
    guard.pid = -1;
    return reaped ? std::optional(end) : std::nullopt;
}

} // namespace keyhaven::session
