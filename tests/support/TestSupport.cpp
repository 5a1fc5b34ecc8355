/*
 * Shared test helpers: waiting with the event loop running, draining the deferred call queue,
 * reading processes from /proc, probing unix sockets, giving a child a chosen pid in a private pid
 * namespace, and a scripted alert presenter. Process lookups go through processInfo, which parses
 * /proc/<pid>/stat. allProcesses, sessionProcesses, childrenOf and agentsServing then filter its
 * results by command, parent, environment or command line.
 */
#include "TestSupport.h"

#include "platform/DeferredDelivery.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace keyhaven::test {

bool runDeferredCalls(int timeoutMs)
{
    auto &queue = platform::DeferredQueue::mainQueue();
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer check;
    // A zero-interval timer checks on each pass of the loop, while the loop runs the queued calls.
    // The result checks the queue again, so a timeout that leaves calls pending gives false.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (!queue.hasPendingCalls() || elapsed.hasExpired(timeoutMs))
            loop.quit();
    });
    check.start(0);
    loop.exec();
    return !queue.hasPendingCalls();
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // The condition is checked before any wait, so one that already holds returns at once;
    // qWait(20) handles events between checks, giving about 50 checks for 1000 ms.
    while (!condition()) {
        if (elapsed.hasExpired(timeoutMs))
            return false;
        QTest::qWait(20);
    }
    return true;
}

std::optional<ProcessInfo> processInfo(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so the fields
    // after it are found from the last ')'.
    const QByteArray line = stat.readAll();
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    // At least one byte must follow ") ", or there are no fields to read.
    if (open < 0 || close < open || close + 2 >= line.size())
        return std::nullopt;
    // After ") ", field 0 is the state and field 1 the parent pid. For example, "42 (a (b) c) S 1
    // ..." gives the command "a (b) c", state 'S' and parent 1.
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return ProcessInfo{pid, static_cast<pid_t>(fields.value(1).toInt()),
                       line.mid(open + 1, close - open - 1),
                       fields.value(0).isEmpty() ? '?' : fields.value(0).at(0)};
}

QList<ProcessInfo> allProcesses()
{
    QList<ProcessInfo> processes;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        if (const std::optional<ProcessInfo> info = processInfo(pid))
            processes.append(*info);
    }
    return processes;
}

bool processIsAlive(pid_t pid)
{
    const std::optional<ProcessInfo> info = processInfo(pid);
    return info && !info->hasEnded();
}

QList<pid_t> sessionProcesses(const QByteArray &command)
{
    // The processes of this test session carry this entry in their environment; environ holds
    // NUL-separated entries, and whole entries are compared. Unreadable files are skipped.
    const QByteArray marker = "KEYHAVEN_TEST_HOME=" + qgetenv("KEYHAVEN_TEST_HOME");
    QList<pid_t> found;
    for (const ProcessInfo &process : allProcesses()) {
        if (process.command != command || process.hasEnded())
            continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(process.pid));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
            found << process.pid;
    }
    return found;
}

QList<pid_t> childrenOf(pid_t parent, const QByteArray &command)
{
    QList<pid_t> children;
    for (const ProcessInfo &process : allProcesses()) {
        // An empty command matches any child.
        if (process.parent == parent && (command.isEmpty() || process.command == command))
            children << process.pid;
    }
    return children;
}

posix::UniqueFd openPidfd(pid_t pid)
{
    // pidfd_open returns -1 on failure, which the UniqueFd then holds.
    return posix::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool waitForEnd(int pidfd, int timeoutMs)
{
    pollfd entry{pidfd, POLLIN, 0};
    // A pidfd turns readable when its process ends; poll gives 1 then, 0 on timeout and -1 on
    // error.
    return ::poll(&entry, 1, timeoutMs) == 1;
}

QList<pid_t> agentsServing(const QString &socket)
{
    QList<pid_t> pids;
    for (const ProcessInfo &process : allProcesses()) {
        if (process.command != "ssh-agent" || process.hasEnded())
            continue;
        const std::optional<ProcessInfo> parent = processInfo(process.parent);
        // An ssh-agent whose parent's command is keyhaven is skipped; only the others are counted.
        if (parent && parent->command == "keyhaven")
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(process.pid));
        // The socket path must be one whole entry of the agent's NUL-separated arguments.
        if (cmdline.open(QIODevice::ReadOnly) &&
            cmdline.readAll().split('\0').contains(QFile::encodeName(socket)))
            pids << process.pid;
    }
    return pids;
}

namespace {

// A socket and the address of the path for it; no socket when the path does not fit.
struct UnixSocket
{
    explicit UnixSocket(const QString &path)
    {
        const QByteArray encoded = QFile::encodeName(path);
        address.sun_family = AF_UNIX;
        // sun_path needs room for the terminating NUL. The address starts zeroed, so the copy
        // stays terminated, and a path that fills the array leaves fd at -1.
        if (static_cast<size_t>(encoded.size()) >= sizeof(address.sun_path))
            return;
        std::copy(encoded.begin(), encoded.end(), address.sun_path);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    }
    ~UnixSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    UnixSocket(const UnixSocket &) = delete;
    UnixSocket &operator=(const UnixSocket &) = delete;

    const sockaddr *name() const { return reinterpret_cast<const sockaddr *>(&address); }

    int fd = -1;
    sockaddr_un address{};
};

} // namespace

bool makeStaleSocket(const QString &path)
{
    const UnixSocket socket(path);
    // bind creates the socket file; once the fd is closed the file stays with nothing listening on
    // it.
    return socket.fd >= 0 && ::bind(socket.fd, socket.name(), sizeof(socket.address)) == 0;
}

bool acceptsConnections(const QString &path)
{
    const UnixSocket socket(path);
    // connect succeeds only while something listens at the path; a left-over file with no listener
    // fails.
    return socket.fd >= 0 && ::connect(socket.fd, socket.name(), sizeof(socket.address)) == 0;
}

bool inOwnPidNamespace()
{
    return qEnvironmentVariableIsSet("KEYHAVEN_TEST_OWN_PID_NAMESPACE");
}

bool startWithPid(QProcess &process, pid_t wanted)
{
    if (!inOwnPidNamespace())
        return false;
    // A thread that the process starts meanwhile takes an id too: a few tries.
    for (int attempt = 0; attempt < 10; ++attempt) {
        QFile last(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        if (!last.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
            last.write(QByteArray::number(wanted - 1)) < 0)
            return false;
        last.close();
        process.start();
        if (!process.waitForStarted())
            return false;
        // On a mismatch the child is killed and reaped, and the next attempt resets ns_last_pid.
        if (process.processId() == wanted)
            return true;
        process.kill();
        process.waitForFinished();
    }
    return false;
}

bool signalProcess(qint64 pid, int signal)
{
    // A pid of 0 or below is refused, since kill would then signal a process group or every
    // process it may reach.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), signal) == 0;
}

platform::AlertAnswer ScriptedAlertPresenter::runModalAlert(const platform::AlertText &alert)
{
    shown.append(alert);
    // m_up counts the alerts currently on the stack; whileShown may show another alert inside this
    // one, and maxUp keeps the deepest nesting seen.
    maxUp = std::max(maxUp, ++m_up);
    if (whileShown)
        whileShown(alert);
    --m_up;
    // Answers are used in order, and NoButton is returned once the script runs out.
    if (m_answers.empty())
        return platform::AlertAnswer::NoButton;
    const platform::AlertAnswer answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

} // namespace keyhaven::test
