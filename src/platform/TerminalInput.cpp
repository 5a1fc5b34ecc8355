#include "TerminalInput.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace keyhaven::platform {

namespace {

// The signals that end a read at the terminal: each would otherwise leave it without echo.
constexpr std::array<int, 7> EndingSignals = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                              SIGTSTP, SIGTTIN, SIGTTOU};

volatile sig_atomic_t s_caughtSignal = 0;

extern "C" void noteSignal(int signal)
{
    s_caughtSignal = signal;
}

// While it lives: the terminal does not echo, and the ending signals only interrupt the read.
// Both come back as they were when it goes.
class QuietTerminal
{
public:
    explicit QuietTerminal(int fd) : m_fd(fd)
    {
        s_caughtSignal = 0;
        struct sigaction action = {};
        action.sa_handler = &noteSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: the read returns with EINTR
        for (std::size_t i = 0; i < EndingSignals.size(); ++i)
            ::sigaction(EndingSignals[i], &action, &m_previous[i]);
        if (::tcgetattr(m_fd, &m_saved) != 0)
            return;
        m_active = true;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL; // the line feed that ends the line still shows
        ::tcsetattr(m_fd, TCSAFLUSH, &quiet);
    }
    ~QuietTerminal()
    {
        if (m_active)
            ::tcsetattr(m_fd, TCSAFLUSH, &m_saved);
        for (std::size_t i = 0; i < EndingSignals.size(); ++i)
            ::sigaction(EndingSignals[i], &m_previous[i], nullptr);
        // Now that the terminal is as it was, the signal does what it would have done.
        if (s_caughtSignal != 0)
            ::raise(s_caughtSignal);
    }
    QuietTerminal(const QuietTerminal &) = delete;
    QuietTerminal &operator=(const QuietTerminal &) = delete;

private:
    int m_fd;
    termios m_saved = {};
    bool m_active = false;
    std::array<struct sigaction, EndingSignals.size()> m_previous = {};
};

// Reads up to the first line feed (not kept) or the end of the input; at a terminal, an end of
// input before the line feed is the user's Ctrl-D, which cancels.
SecretInput readLine(int fd, qsizetype limit, bool fromTerminal)
{
    SecretInput input;
    // Room for all of it from the start: a growing array would leave copies behind.
    input.bytes.reserve(limit + 1);
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            if (s_caughtSignal != 0) {
                input.status = SecretInput::Status::Interrupted;
                return input;
            }
            continue;
        }
        if (got < 0) {
            input.status = SecretInput::Status::Failed;
            input.error = QString::fromLocal8Bit(std::strerror(errno));
            return input;
        }
        if (got == 0 && fromTerminal) {
            input.status = SecretInput::Status::Cancelled;
            return input;
        }
        if (got == 0 || c == '\n')
            break;
        if (input.bytes.size() == limit) {
            input.status = SecretInput::Status::TooLong;
            return input;
        }
        input.bytes.append(c);
    }
    input.status = SecretInput::Status::Read;
    return input;
}

} // namespace

SecretInput readSecretLine(const QString &prompt, qsizetype limit)
{
    if (!::isatty(STDIN_FILENO))
        return readLine(STDIN_FILENO, limit, false);

    // The prompt goes to the terminal itself, whatever standard error is.
    const int terminal = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
    const int promptFd = terminal >= 0 ? terminal : STDERR_FILENO;
    const QByteArray promptBytes = prompt.toLocal8Bit();
    SecretInput input;
    {
        QuietTerminal quiet(STDIN_FILENO);
        // A prompt that cannot be written still leaves the line to be typed.
        [[maybe_unused]] const ssize_t written =
            ::write(promptFd, promptBytes.constData(), static_cast<size_t>(promptBytes.size()));
        input = readLine(STDIN_FILENO, limit, true);
        // The line the prompt is on ends here too, as Return would have ended it.
        if (input.status == SecretInput::Status::Cancelled) {
            [[maybe_unused]] const ssize_t newline = ::write(promptFd, "\n", 1);
        }
    }
    if (terminal >= 0)
        ::close(terminal);
    return input;
}

} // namespace keyhaven::platform
