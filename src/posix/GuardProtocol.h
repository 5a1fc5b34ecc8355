#pragma once

// The channel between Keyhaven and keyhaven-guard: one end of a SOCK_SEQPACKET socket pair,
// which the guard finds open as descriptor ChannelFd. Each packet is one message: a tag byte,
// then the message's bytes. Only Keyhaven writes; the guard acts when the channel reaches its end.
// No Qt here: the guard is built without it.

#include <cstddef>
#include <cstdint>

namespace keyhaven::guard {

inline constexpr int ChannelFd = 3;
// Large enough for a tag, an AgentRecord and a path of PATH_MAX bytes.
inline constexpr std::size_t MaxMessageSize = 8192;

enum class Tag : char {
    // The agent to stop if Keyhaven ends without a quit. Carries a pidfd of the agent (the only
    // way the guard ever signals it), then an AgentRecord, then the socket path's bytes.
    Agent = 'A',
    // Keyhaven has stopped the agent itself: the guard lets go of it.
    AgentStopped = 'a',
    // The environment file to remove if Keyhaven ends without a quit: the path's bytes.
    EnvFile = 'E',
    // No environment file (any more).
    NoEnvFile = 'e',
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
};

} // namespace keyhaven::guard
