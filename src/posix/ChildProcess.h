#pragma once

#include "UniqueFd.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace keyhaven::posix {

// What a child is started with. Every descriptor of the parent but the three given is closed in
// the child; every signal is at its default and none is blocked; it leads a session of its own,
// so that it has no controlling terminal and its process group goes with it.
struct SpawnRequest
{
    std::string program;                  // a path; no search along PATH
    std::vector<std::string> arguments;   // after the program's own name
    std::vector<std::string> environment; // "NAME=value", the child's whole environment
    int standardInput = -1;               // -1: /dev/null
    int standardOutput = -1;              // -1: /dev/null
    int standardError = -1;               // -1: /dev/null
};

// How a child ended.
struct ChildExit
{
    bool bySignal = false; // else it exited
    int code = 0;          // its exit status, or the number of the signal that ended it
};

// A child process of ours, started with posix_spawn and reaped by this object alone. One that
// still runs when its owner goes is killed with its process group, and reaped.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess &&other) noexcept;
    ChildProcess &operator=(ChildProcess &&other) noexcept;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts the program. On failure the object holds no process and `error` is the system
    // error number (the program's exec error among them).
    static ChildProcess spawn(const SpawnRequest &request, int &error);

    bool isRunning() const { return m_pid > 0 && !m_ended; }
    pid_t pid() const { return m_pid; }
    // Polls readable once the child has ended; -1 when no pidfd could be had (then poll
    // tryReap() from time to time).
    int pidfd() const { return m_pidfd.get(); }
    // Reaps the child if it has ended: true once it has (exit() then tells how).
    bool tryReap();
    const ChildExit &exit() const { return m_exit; }
    // Kills the child with its process group and reaps it.
    void killAndReap();

private:
    void release();

    pid_t m_pid = -1;
    UniqueFd m_pidfd;
    bool m_ended = false;
    ChildExit m_exit;
};

} // namespace keyhaven::posix
