#include "StandardStreams.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace keyhaven::posix {

namespace {

bool reopenIfClosed(int fd, int mode)
{
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
        return false;
    // The lowest free number is the closed one: the ones below it are open.
    const int opened = ::open("/dev/null", mode | O_NOCTTY);
    if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
    }
    return true;
}

} // namespace

ClosedStandardStreams reopenClosedStandardStreams()
{
    ClosedStandardStreams closed;
    closed.input = reopenIfClosed(STDIN_FILENO, O_RDONLY);
    closed.output = reopenIfClosed(STDOUT_FILENO, O_WRONLY);
    closed.error = reopenIfClosed(STDERR_FILENO, O_WRONLY);
    return closed;
}

} // namespace keyhaven::posix
