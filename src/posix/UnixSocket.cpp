/*
 * Opens non-blocking, close-on-exec connections to a Unix stream socket by path. On top of that it
 * builds a probe that sorts failures into outcomes, and a lookup of a connected socket's peer
 * process.
 */
#include "UnixSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace keyhaven::posix {

UniqueFd connectToSocket(const std::string &path, int *error)
{
    const auto fail = [error](int code) {
        if (error != nullptr)
            *error = code;
        return UniqueFd();
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps a terminating NUL only when the path is shorter than sun_path; an
    // empty path is refused with the same error.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return fail(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.isValid())
        return fail(errno);
    // A connection still under way counts as made: its outcome shows later, on the descriptor.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS)
        return fd;
    return fail(errno);
}

SocketListener probeSocketListener(const std::string &path)
{
    int error = 0;
    // The probe's connection closes at once with the temporary; only whether it could be made
    // matters.
    if (connectToSocket(path, &error).isValid())
        return SocketListener::Listening;
    switch (error) {
    case ECONNREFUSED: // a socket nobody listens on, or no socket at all
    case ENOENT:       // gone, or a dangling link
    case ENOTDIR:
        return SocketListener::NotListening;
    default:
        return SocketListener::Unknown;
    }
}

std::optional<PeerCredentials> peerCredentials(int socket)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A reply of another size, or one without a positive pid, counts as no credentials.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials || credentials.pid <= 0)
        return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid};
}

} // namespace keyhaven::posix
