#include "AgentRequests.h"

#include "posix/ProcessWait.h"
#include "posix/UniqueFd.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace keyhaven::agent {
namespace {

// Message numbers of the agent protocol.
constexpr unsigned char AgentSuccess = 6;
constexpr unsigned char RequestIdentities = 11;
constexpr unsigned char IdentitiesAnswer = 12;
constexpr unsigned char RemoveAllIdentities = 19;
// An answer to a request for the identities holds their public keys and comments: far less than
// this for any agent that a person fills.
constexpr quint32 LongestAnswer = 256 * 1024;

using Clock = std::chrono::steady_clock;

posix::UniqueFd connectTo(const QString &socket)
{
    const QByteArray path = QFile::encodeName(socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.isValid())
        return {};
    // Connecting to a local socket does not wait for the agent to accept.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return {};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return {};
    return fd;
}

// Moves `size` bytes in the direction `events` says (POLLOUT: write `data`, POLLIN: fill it)
// before `deadline`.
bool transfer(int fd, char *data, size_t size, short events, Clock::time_point deadline)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t count = events == POLLOUT ? ::send(fd, data + done, size - done, MSG_NOSIGNAL)
                                                : ::recv(fd, data + done, size - done, 0);
        if (count > 0) {
            done += static_cast<size_t>(count);
            continue;
        }
        if (count == 0)
            return false; // the agent closed the connection
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd ready{fd, events, 0};
        const int timeout = posix::millisecondsUntil(deadline);
        if (timeout == 0 || (::poll(&ready, 1, timeout) < 0 && errno != EINTR))
            return false;
    }
    return true;
}

quint32 readUint32(const char *bytes)
{
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
}

// One request of one byte, and the agent's answer: its message number first. None when the
// agent could not be reached or did not answer in time.
std::optional<QByteArray> exchange(const QString &socket, unsigned char request,
                                   std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    const posix::UniqueFd fd = connectTo(socket);
    if (!fd.isValid())
        return std::nullopt;
    char message[5] = {0, 0, 0, 1, static_cast<char>(request)};
    if (!transfer(fd.get(), message, sizeof message, POLLOUT, deadline))
        return std::nullopt;
    char length[4];
    if (!transfer(fd.get(), length, sizeof length, POLLIN, deadline))
        return std::nullopt;
    const quint32 size = readUint32(length);
    if (size == 0 || size > LongestAnswer)
        return std::nullopt;
    QByteArray answer(static_cast<qsizetype>(size), Qt::Uninitialized);
    if (!transfer(fd.get(), answer.data(), size, POLLIN, deadline))
        return std::nullopt;
    return answer;
}

} // namespace

std::optional<int> agentIdentityCount(const QString &socket, std::chrono::milliseconds limit)
{
    const std::optional<QByteArray> answer = exchange(socket, RequestIdentities, limit);
    if (!answer || answer->size() < 5 ||
        static_cast<unsigned char>(answer->at(0)) != IdentitiesAnswer)
        return std::nullopt;
    const quint32 count = readUint32(answer->constData() + 1);
    if (count > LongestAnswer)
        return std::nullopt;
    return static_cast<int>(count);
}

bool removeAllAgentIdentities(const QString &socket, std::chrono::milliseconds limit)
{
    const std::optional<QByteArray> answer = exchange(socket, RemoveAllIdentities, limit);
    return answer && static_cast<unsigned char>(answer->at(0)) == AgentSuccess;
}

} // namespace keyhaven::agent
