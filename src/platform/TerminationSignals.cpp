#include "TerminationSignals.h"

#include "Log.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace keyhaven::platform {
namespace {

// The active watcher's ends, for the handler and for waits: signal handlers cannot carry state.
// The watcher owns them.
int s_signalWriteFd = -1;
int s_signalReadFd = -1;
volatile sig_atomic_t s_signalPending = 0;
constexpr std::array kWatchedSignals{SIGTERM, SIGINT, SIGHUP};

void onTerminationSignal(int signal)
{
    s_signalPending = 1;
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t written = ::write(s_signalWriteFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal))
{
    if (s_signalWriteFd >= 0) {
        logWarning(QStringLiteral("Termination signals are already watched"));
        return;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        const int error = errno;
        logError(QStringLiteral("Cannot watch termination signals: %1")
                     .arg(QString::fromLocal8Bit(strerror(error))));
        return;
    }
    m_writeEnd.reset(fds[0]);
    m_readEnd.reset(fds[1]);
    s_signalPending = 0;
    s_signalWriteFd = m_writeEnd.get();
    s_signalReadFd = m_readEnd.get();
    m_notifier = new QSocketNotifier(m_readEnd.get(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignalWatcher::readSignals);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kWatchedSignals)
        ::sigaction(signal, &action, nullptr);
}

TerminationSignalWatcher::~TerminationSignalWatcher()
{
    if (m_notifier == nullptr)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : kWatchedSignals)
        ::sigaction(signal, &action, nullptr);
    delete m_notifier;
    s_signalReadFd = s_signalWriteFd = -1;
    s_signalPending = 0;
    // The ends close with their members.
}

void TerminationSignalWatcher::readSignals()
{
    unsigned char signals[16];
    ssize_t count;
    while ((count = ::read(m_readEnd.get(), signals, sizeof signals)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            m_onSignal(signals[i]);
    }
    s_signalPending = 0;
}

bool terminationSignalPending()
{
    return s_signalPending != 0;
}

int terminationSignalWakeFd()
{
    return s_signalReadFd;
}

} // namespace keyhaven::platform
