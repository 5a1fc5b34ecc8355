#pragma once

// The channel between Keyhaven and keyhaven-guard: one end of a SOCK_SEQPACKET socket pair,
// which the guard finds open as descriptor ChannelFd. Each packet is one message: a tag byte,
// then the message's bytes. Only Keyhaven (and, once, the agent program it starts) writes; the
// guard acts when the channel reaches its end. No Qt here: the guard is built without it.

#include <cstddef>
#include <cstdint>

namespace keyhaven::guard {

inline constexpr int ChannelFd = 3;
// Large enough for a tag and two paths of PATH_MAX bytes with what comes with them.
inline constexpr std::size_t MaxMessageSize = 16384;

enum class Tag : char {
    // A one-byte memory file shared by all of Keyhaven's guards (it comes with the message): a
    // guard cleans up while it holds the file's lock, and marks the byte once it is done, so that
    // the work is done once however many guards see Keyhaven's end.
    Ledger = 'D',

    // An agent is about to be launched: the socket path it is asked for (the bytes; none when the
    // agent chooses its own). Until the agent is known, the guard stops whatever ssh-agent the
    // launch leaves listening there.
    Launch = 'L',
    // Sent by the agent program's own process before it starts: a pidfd of it comes with the
    // message, and a LaunchRecord. The agent it forks listens on a socket that names this process.
    LaunchProgram = 'P',
    // The launch has ended without an agent.
    LaunchFailed = 'l',

    // The agent to stop if Keyhaven ends without a quit. Carries a pidfd of the agent (the only
    // way the guard ever signals it), then an AgentRecord, then the socket path's bytes. Ends the
    // launch.
    Agent = 'A',
    // Keyhaven has stopped the agent itself: the guard lets go of it.
    AgentStopped = 'a',

    // The environment file to remove if Keyhaven ends without a quit: the path's bytes.
    EnvFile = 'E',
    // No environment file (any more).
    NoEnvFile = 'e',

    // The session's environment names Keyhaven's agent: four texts, each ended by a NUL byte, our
    // SSH_AUTH_SOCK and SSH_AGENT_PID, then those that Keyhaven inherited (empty when none).
    // Should Keyhaven end without a quit, the guard gives the session back what a quit would.
    SessionPublished = 'S',
    // The systemd user manager has taken our values.
    SessionManagerTook = 'M',
    // Keyhaven has withdrawn its agent from the session itself.
    SessionWithdrawn = 's',
};

// Fixed part of an Agent message. The socket is removed only while the entry at its path is still
// this very socket, as Keyhaven saw it after the launch: device, inode and change time (a file
// system may give a new socket the inode number of a removed one). Zero device and inode: never.
struct AgentRecord
{
    std::int64_t pid = -1; // for the log only
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    // Not 0: the agent chose the path; the folder holding it is its own and goes with it.
    std::int64_t choseItsPath = 0;
};

// The body of a LaunchProgram message.
struct LaunchRecord
{
    std::int64_t pid = -1;
};

} // namespace keyhaven::guard
