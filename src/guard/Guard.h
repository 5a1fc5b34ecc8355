#pragma once

#include "posix/SessionGiveBack.h"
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
    // `startTime`: the guard's own start, in clock ticks since boot; an agent that a launch left
    // behind is stopped only when it started no earlier.
    explicit Watch(unsigned long long startTime = 0) : m_startTime(startTime) {}

    // Applies one message of the channel; `fd` is the descriptor that came with it, if any.
    // A message that makes no sense is dropped (with its descriptor).
    void apply(std::string_view message, Fd fd);

    bool isEmpty() const { return !m_agent && !m_launch && !m_envFile && !m_session; }

    // Keyhaven is gone: signals the agent (through its pidfd, nothing else), or the one that a
    // launch under way left listening, removes the environment file, removes the socket once the
    // agent has ended if that is still there, and gives the session's environment back. Writes
    // one line to standard error when it had anything to do. Of several guards, one does the work:
    // the others wait for it, and find it done.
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
        bool choseItsPath = false; // its folder is its own, and goes too
    };
    struct Launch
    {
        std::string requestedSocket; // empty: the agent chooses
        Fd programPidfd;
        pid_t programPid = -1;
    };
    struct Session
    {
        posix::AgentVariables ours;
        posix::AgentVariables inherited;
        bool managerTook = false;
    };

    // Holds the ledger's lock until it goes; true when the work is still to do.
    bool claimWork();
    void markWorkDone();
    void stopAgent(std::string &done);

    unsigned long long m_startTime = 0;
    Fd m_ledger;
    std::optional<Agent> m_agent;
    std::optional<Launch> m_launch;
    std::optional<std::string> m_envFile;
    std::optional<Session> m_session;
};

// Reads messages from `channel` into `watch` until Keyhaven's end of it is closed, by a quit or
// by Keyhaven's death.
void serve(int channel, Watch &watch);

} // namespace keyhaven::guard
