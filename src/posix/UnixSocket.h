#pragma once

#include "UniqueFd.h"

#include <optional>
#include <string>
#include <sys/types.h>

namespace keyhaven::posix {

// What a connection attempt to the Unix socket at a path (through any link) finds.
enum class SocketListener {
    Listening,    // something accepts connections there
    NotListening, // refused, or nothing is there: a socket left by a process that has gone
    Unknown,      // no way to tell (no permission, a path too long for a socket address, ...)
};

// A non-blocking connection to the stream socket at `path`: a listener whose backlog is full
// still counts, the connection then being under way. Not valid when none could be made; `error`
// then holds the system error number.
UniqueFd connectToSocket(const std::string &path, int *error = nullptr);

SocketListener probeSocketListener(const std::string &path);

// The process that made a connected socket's peer listen, as the kernel recorded it then.
struct PeerCredentials
{
    pid_t pid = -1;
    uid_t uid = 0;
};
std::optional<PeerCredentials> peerCredentials(int socket);

} // namespace keyhaven::posix
