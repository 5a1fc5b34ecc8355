// keyhaven-guard: started by Keyhaven before it launches its agent (two of them, each replaced as
// soon as it ends). When Keyhaven ends without a quit (killed, crashed, its display gone), one of
// them stops the agent, removes the environment file and the socket, and gives the session's
// environment back.
#include "AgentSearch.h"
#include "Guard.h"
#include "posix/GuardProtocol.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using keyhaven::guard::ChannelFd;

// Holds nothing of the session but the channel: no display or bus connection, no terminal, no
// working directory that would keep a file system busy.
void detachFromSession()
{
    if (::close_range(ChannelFd + 1, UINT_MAX, 0) != 0) {
        rlimit limit{};
        const rlim_t last =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? limit.rlim_cur
                : 65536;
        for (rlim_t fd = ChannelFd + 1; fd < last; ++fd)
            ::close(static_cast<int>(fd));
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        // The log goes where Keyhaven's goes (the journal), but a terminal is not held.
        if (::isatty(STDERR_FILENO))
            ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    [[maybe_unused]] const int changed = ::chdir("/");
    ::setsid(); // already done by Keyhaven's start; fails harmlessly then

    // A hang-up or Ctrl-C meant for Keyhaven's terminal does not end the guard; SIGTERM, sent to
    // the guard alone, does, and leaves everything as it is.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

int main()
{
    struct stat channel;
    if (::fstat(ChannelFd, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
        std::fprintf(stderr,
                     "keyhaven-guard: not started by Keyhaven (no channel on descriptor "
                     "%d)\n",
                     ChannelFd);
        return 2;
    }
    detachFromSession();

    keyhaven::guard::Watch watch(keyhaven::guard::processStartTime(::getpid()).value_or(0));
    keyhaven::guard::serve(ChannelFd, watch);
    watch.cleanUp();
    return 0;
}
