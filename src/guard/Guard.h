#pragma once

#include "posix/UniqueFd.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace keyhaven::guard {

// The application's owner of a file descriptor, which needs nothing of Qt.
using Fd = posix::UniqueFd;

// What is left to clean up should Keyhaven end without a quit, as Keyhaven last told it.
class Watch
{
public:
    // Applies one message of the channel; `fd` is the descriptor that came with it, if any.
    // A message that makes no sense is dropped (with its descriptor).
    void apply(std::string_view message, Fd fd);

    bool isEmpty() const { return !m_agent && !m_envFile; }

    // Keyhaven is gone: signals the agent (through its pidfd, nothing else), removes the
    // environment file, and once the agent has ended removes its socket if that is still there.
    // Writes one line to standard error when it had anything to do.
    void cleanUp();

private:
    struct Agent
    {
        Fd pidfd;
        pid_t pid = -1;
        dev_t device = 0;
        ino_t inode = 0;
        timespec changed{};
        std::string socketPath;
    };

    std::optional<Agent> m_agent;
    std::optional<std::string> m_envFile;
};

// Reads messages from `channel` into `watch` until Keyhaven's end of it is closed, by a quit or
// by Keyhaven's death.
void serve(int channel, Watch &watch);

} // namespace keyhaven::guard
