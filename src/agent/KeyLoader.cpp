// Key loading for many keys at once: a child per key, a poll() over all of them (and over the
// ordering proxy's sockets), and the outcomes in the order of the keys.

#include "KeyLoader.h"

#include "OrderingProxy.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "posix/ChildProcess.h"
#include "posix/ProcessWait.h"
#include "posix/TerminationPipe.h"
#include "posix/UniqueFd.h"
#include "posix/WipedBuffer.h"

#include <QFile>
#include <QStringEncoder>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace keyhaven::agent {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = AddOutcome::Kind;

// Without a pidfd a child's end, and with an interruption flag the flag, is looked at in slices
// this long.
constexpr int SliceMs = 20;
constexpr std::size_t NoSlot = static_cast<std::size_t>(-1);

// SIGPIPE held back on this thread while the load writes to children that may have gone (a
// missing key file ends ssh-add before it reads): the write fails with EPIPE instead, and the
// child is judged by its exit status. A SIGPIPE that came meanwhile is taken before the mask is
// put back. Children start with no signal blocked.
class SigpipeHeld
{
public:
    SigpipeHeld()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_before);
    }
    ~SigpipeHeld()
    {
        if (!sigismember(&m_before, SIGPIPE)) {
            sigset_t pending;
            sigpending(&pending);
            const timespec now = {};
            if (sigismember(&pending, SIGPIPE))
                sigtimedwait(&m_pipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    SigpipeHeld(const SigpipeHeld &) = delete;
    SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_before;
};

// The passphrase in UTF-8 (the system's encoding for byte strings here) and two line feeds: one
// ends the passphrase, the other answers ssh-add's second try after a wrong one with an empty
// line, which makes it give up. Encoded straight into memory that is wiped.
posix::WipedBuffer passphraseInput(const QString &password)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    posix::WipedBuffer bytes;
    const auto room = static_cast<std::size_t>(encoder.requiredSpace(password.size()));
    char *start = reinterpret_cast<char *>(bytes.reserve(room + 2));
    char *end = encoder.appendToBuffer(start, password);
    bytes.commit(static_cast<std::size_t>(end - start));
    bytes.append("\n\n", 2);
    return bytes;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

bool makeNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::size_t addSlot(std::vector<pollfd> &fds, int fd, short events)
{
    fds.push_back({fd, events, 0});
    return fds.size() - 1;
}

// One run of ssh-add for one key.
struct AddRun
{
    int position = 0;
    QString commandLine;
    posix::ChildProcess child;
    posix::UniqueFd input; // what is left to write: inputBytes from inputWritten on
    posix::WipedBuffer inputBytes;
    std::size_t inputWritten = 0;
    posix::UniqueFd errors;
    QByteArray errorOutput;
    // Set once the key's turn has come: the time limit runs from then.
    std::optional<Clock::time_point> deadline;
    std::size_t endSlot = NoSlot;
    std::size_t inputSlot = NoSlot;
    std::size_t errorSlot = NoSlot;
};

class KeyLoad
{
public:
    KeyLoad(const QList<KeyToAdd> &keys, const KeyLoadSettings &settings);
    std::vector<std::optional<AddOutcome>> run();

private:
    void start(int position);
    void writeInput(AddRun &run);
    void readErrors(AddRun &run, int rounds);
    void waitOnce();
    void ended(AddRun &run);
    void finish(int position, AddOutcome outcome);
    void interrupt();
    bool interruptionRequested() const
    {
        return posix::terminationSignalWaiting() ||
               (m_settings.interruption && m_settings.interruption->load());
    }

    const QList<KeyToAdd> &m_keys;
    const KeyLoadSettings &m_settings;
    int m_concurrency = 1;
    std::unique_ptr<OrderingProxy> m_proxy;
    std::vector<std::string> m_environment;
    std::vector<std::unique_ptr<AddRun>> m_runs;
    std::vector<std::optional<AddOutcome>> m_results;
    std::vector<bool> m_done;
    int m_next = 0; // the next key to start
    int m_turn = 0; // the first key that is not done
};

KeyLoad::KeyLoad(const QList<KeyToAdd> &keys, const KeyLoadSettings &settings)
    : m_keys(keys), m_settings(settings),
      m_concurrency(std::clamp(settings.concurrency, 1,
                               static_cast<int>(std::max<qsizetype>(keys.size(), 1)))),
      m_results(static_cast<std::size_t>(keys.size())),
      m_done(static_cast<std::size_t>(keys.size()), false)
{
    QProcessEnvironment environment = settings.environment;
    if (m_concurrency > 1) {
        QString error;
        m_proxy = OrderingProxy::open(environment.value(QStringLiteral("SSH_AUTH_SOCK")), error);
        if (m_proxy) {
            environment.insert(QStringLiteral("SSH_AUTH_SOCK"), m_proxy->socketPath());
        } else {
            platform::logWarning(QStringLiteral("Keys are loaded one at a time: %1").arg(error));
            m_concurrency = 1;
        }
    }
    for (const QString &variable : environment.toStringList())
        m_environment.push_back(variable.toLocal8Bit().toStdString());
}

std::vector<std::optional<AddOutcome>> KeyLoad::run()
{
    const SigpipeHeld sigpipeHeld;
    for (;;) {
        if (interruptionRequested()) {
            interrupt();
            break;
        }
        while (static_cast<int>(m_runs.size()) < m_concurrency && m_next < m_keys.size())
            start(m_next++);
        if (m_runs.empty())
            break;
        waitOnce();
    }
    // What a quit cut short, and every key after it, counts as not tried: their turn would have
    // come only after it.
    const auto cut = std::find_if(m_results.begin(), m_results.end(), [](const auto &outcome) {
        return !outcome || outcome->kind == Kind::Interrupted;
    });
    if (cut != m_results.end())
        std::fill(cut + 1, m_results.end(), std::nullopt);
    return std::move(m_results);
}

void KeyLoad::start(int position)
{
    const KeyToAdd &key = m_keys[position];
    const QString argument = keyPathArgument(key.keyPath);
    const QStringList arguments = key.options + QStringList{argument};
    const QString commandLine = m_settings.program + QLatin1Char(' ') + arguments.join(u' ');
    // ssh-add reads whatever the path names: a named pipe or a device would keep it reading. A
    // path with nothing at it is left to ssh-add, which says so in its own words.
    if (platform::isNonRegularFileAtPath(argument)) {
        finish(position, {Kind::NotRegularFile, 0, QString(), commandLine});
        return;
    }

    int inputPipe[2] = {-1, -1};
    int errorPipe[2] = {-1, -1};
    if (::pipe2(inputPipe, O_CLOEXEC) != 0) {
        finish(position, {Kind::CannotRun, 0, systemError(errno), commandLine});
        return;
    }
    posix::UniqueFd childInput(inputPipe[0]);
    posix::UniqueFd input(inputPipe[1]);
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        finish(position, {Kind::CannotRun, 0, systemError(errno), commandLine});
        return;
    }
    posix::UniqueFd errors(errorPipe[0]);
    posix::UniqueFd childErrors(errorPipe[1]);

    posix::SpawnRequest request;
    request.program = QFile::encodeName(m_settings.program).toStdString();
    for (const QString &each : arguments)
        request.arguments.push_back(each.toLocal8Bit().toStdString());
    request.environment = m_environment;
    request.standardInput = childInput.get();
    request.standardError = childErrors.get();
    int error = 0;
    posix::ChildProcess child = posix::ChildProcess::spawn(request, error);
    if (!child.isRunning()) {
        finish(position, {Kind::CannotRun, 0, systemError(error), commandLine});
        return;
    }
    childInput.reset();
    childErrors.reset();
    makeNonBlocking(input.get());
    makeNonBlocking(errors.get());

    auto run = std::make_unique<AddRun>();
    run->position = position;
    run->commandLine = commandLine;
    run->child = std::move(child);
    run->input = std::move(input);
    run->errors = std::move(errors);
    run->inputBytes = passphraseInput(key.password);
    if (m_proxy)
        m_proxy->admit(run->child.pid(), position);
    if (position == m_turn)
        run->deadline = Clock::now() + m_settings.limit;
    // Most passphrases fit the pipe: the bytes are written, and wiped, at once.
    writeInput(*run);
    m_runs.push_back(std::move(run));
}

void KeyLoad::writeInput(AddRun &run)
{
    while (run.inputWritten < run.inputBytes.size()) {
        const ssize_t written = ::write(run.input.get(), run.inputBytes.data() + run.inputWritten,
                                        run.inputBytes.size() - run.inputWritten);
        if (written > 0) {
            run.inputWritten += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno == EAGAIN)
            return; // the rest once the child has read some
        break;      // EPIPE: the child has gone, or closed its input
    }
    // All written, or no reader: the child sees the end of its input.
    run.inputBytes.reset();
    run.input.reset();
}

void KeyLoad::readErrors(AddRun &run, int rounds)
{
    char chunk[4096];
    while (run.errors.isValid() && rounds-- > 0) {
        const ssize_t got = ::read(run.errors.get(), chunk, sizeof chunk);
        if (got > 0) {
            run.errorOutput.append(chunk, got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == EAGAIN) {
            return;
        } else {
            run.errors.reset();
        }
    }
}

void KeyLoad::waitOnce()
{
    std::vector<pollfd> fds;
    const int wakeFd = posix::terminationSignalWakeFd();
    if (wakeFd >= 0)
        addSlot(fds, wakeFd, POLLIN);
    if (m_proxy)
        m_proxy->prepare(fds);
    std::optional<Clock::time_point> deadline;
    bool slices = m_settings.interruption != nullptr;
    for (const std::unique_ptr<AddRun> &run : m_runs) {
        if (run->child.pidfd() >= 0)
            run->endSlot = addSlot(fds, run->child.pidfd(), POLLIN);
        else
            slices = true;
        run->inputSlot = run->input.isValid() ? addSlot(fds, run->input.get(), POLLOUT) : NoSlot;
        run->errorSlot = run->errors.isValid() ? addSlot(fds, run->errors.get(), POLLIN) : NoSlot;
        if (run->deadline && (!deadline || *run->deadline < *deadline))
            deadline = run->deadline;
    }
    int timeout = deadline ? posix::millisecondsUntil(*deadline) : -1;
    if (slices)
        timeout = timeout < 0 ? SliceMs : std::min(timeout, SliceMs);
    if (::poll(fds.data(), fds.size(), timeout) < 0)
        return; // EINTR: the next round looks again

    if (m_proxy)
        m_proxy->dispatch(fds);
    const auto ready = [&fds](std::size_t slot) {
        return slot != NoSlot && fds[slot].revents != 0;
    };
    const Clock::time_point now = Clock::now();
    std::vector<AddRun *> over;
    for (const std::unique_ptr<AddRun> &run : m_runs) {
        if (ready(run->inputSlot))
            writeInput(*run);
        if (ready(run->errorSlot))
            readErrors(*run, 16);
        // Ended, or over its time limit.
        const bool finished =
            (run->endSlot == NoSlot || ready(run->endSlot)) && run->child.tryReap();
        if (finished || (run->deadline && now >= *run->deadline))
            over.push_back(run.get());
    }
    for (AddRun *run : over)
        ended(*run);
}

void KeyLoad::ended(AddRun &run)
{
    const int position = run.position;
    AddOutcome outcome{Kind::Failed, 0, QString(), run.commandLine};
    if (run.child.isRunning()) {
        // Over its time limit.
        run.child.killAndReap();
        outcome.kind = Kind::TimedOut;
    } else {
        // What it wrote before it ended; a child of its own that keeps the pipe open holds
        // nothing up.
        readErrors(run, 1024);
        const posix::ChildExit &exit = run.child.exit();
        if (!exit.bySignal && exit.code == 0) {
            outcome.kind = Kind::Added;
        } else {
            outcome.exitCode = exit.code;
            outcome.errorText = QString::fromUtf8(run.errorOutput);
        }
    }
    std::erase_if(m_runs, [&run](const auto &r) { return r.get() == &run; });
    finish(position, std::move(outcome));
}

void KeyLoad::finish(int position, AddOutcome outcome)
{
    m_results[static_cast<std::size_t>(position)] = std::move(outcome);
    m_done[static_cast<std::size_t>(position)] = true;
    if (m_proxy)
        m_proxy->childEnded(position);
    const int turn = m_turn;
    while (m_turn < m_keys.size() && m_done[static_cast<std::size_t>(m_turn)])
        ++m_turn;
    if (m_turn == turn)
        return;
    if (m_proxy)
        m_proxy->setTurn(m_turn);
    for (const std::unique_ptr<AddRun> &run : m_runs) {
        if (run->position == m_turn)
            run->deadline = Clock::now() + m_settings.limit;
    }
}

void KeyLoad::interrupt()
{
    for (const std::unique_ptr<AddRun> &run : m_runs) {
        run->child.killAndReap();
        m_results[static_cast<std::size_t>(run->position)] =
            AddOutcome{Kind::Interrupted, 0, QString(), run->commandLine};
    }
    m_runs.clear();
}

} // namespace

std::vector<std::optional<AddOutcome>> loadKeys(const QList<KeyToAdd> &keys,
                                                const KeyLoadSettings &settings)
{
    if (keys.isEmpty())
        return {};
    return KeyLoad(keys, settings).run();
}

int keyLoadConcurrency()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0)
        return std::max(1, CPU_COUNT(&cores));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

} // namespace keyhaven::agent
