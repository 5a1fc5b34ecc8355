#pragma once

#include "posix/UniqueFd.h"

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace keyhaven::guard {

// The clock ticks since boot at which a process started, as /proc/PID/stat gives them; none when
// there is no such process.
std::optional<unsigned long long> processStartTime(pid_t pid);

// An ssh-agent that a launch left listening, found without its output.
struct LaunchedAgent
{
    posix::UniqueFd pidfd;
    pid_t pid = -1;
    std::string socketPath;
    struct stat socket
    {}; // the entry at socketPath when the agent was found
    bool choseItsPath = false;
};

// What a launch was: the socket path asked for (empty: the agent chooses its own), and the agent
// program's process, through a pidfd that it opened itself.
struct LaunchFacts
{
    std::string requestedSocket;
    pid_t programPid = -1;
    int programPidfd = -1;
    unsigned long long notStartedBefore = 0; // the guard's own start, in clock ticks since boot
};

// Finds the ssh-agent that the launch left running when its launcher could not learn of it. Waits
// for the agent program to end (it forks the agent before it exits) and stops it when it takes
// too long. Then, for the socket it was asked for, or else the one it chose (which names the
// program's process), the listener must have been made by that program (SO_PEERCRED) and for this
// user; the agent is the ssh-agent process of this user, started after the guard, that holds that
// listening socket. It is taken through a pidfd opened while it was known to be that process.
std::optional<LaunchedAgent> findLaunchedAgent(const LaunchFacts &launch);

} // namespace keyhaven::guard
