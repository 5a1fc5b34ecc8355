#pragma once

#include "posix/UniqueFd.h"
#include "posix/WipedBuffer.h"

#include <QString>

#include <memory>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

struct pollfd;

namespace keyhaven::agent {

// The agent's request types that add a key (or a certificate) to it.
inline constexpr unsigned char AddIdentityRequest = 17;            // SSH2_AGENTC_ADD_IDENTITY
inline constexpr unsigned char AddConstrainedIdentityRequest = 25; // SSH2_AGENTC_ADD_ID_CONSTRAINED
// The longest message that ssh-agent takes; a longer one ends the connection, as there.
inline constexpr std::size_t MaxAgentMessage = std::size_t(256) * 1024;

// A socket that stands in for the agent while several ssh-add run at once, so that their keys
// still reach the agent in a given order. Each child that is admitted, with its position in that
// order, gets a connection of its own to the agent, through which every request goes at once,
// except those that add a key: those go only when it is the child's turn (every child before it
// has ended), and the agent's answer goes back to the child. Connections from any other process
// are closed at once. Bytes are wiped as soon as they have been passed on.
//
// The socket lives in a folder of its own that only the user can enter, under $XDG_RUNTIME_DIR
// (else the temporary folder); both go with the object. It does no waiting of its own: its owner
// polls the descriptors that prepare() adds and hands the results to dispatch().
class OrderingProxy
{
public:
    // Listens on a new socket for connections to pass on to the agent at `agentSocket`. None
    // when that cannot be done; `error` then says why.
    static std::unique_ptr<OrderingProxy> open(const QString &agentSocket, QString &error);
    ~OrderingProxy();
    OrderingProxy(const OrderingProxy &) = delete;
    OrderingProxy &operator=(const OrderingProxy &) = delete;

    // The socket for the children, as their SSH_AUTH_SOCK.
    const QString &socketPath() const { return m_socketPath; }

    // The child `pid` (ours, running) adds the key at `position`, 0 being the first.
    void admit(pid_t pid, int position);
    // The child at `position` has ended: its connections close, and its id is no longer taken.
    void childEnded(int position);
    // The children at `position` may now add their keys; those after it still wait.
    void setTurn(int position);

    // Adds to `fds` what the proxy waits for.
    void prepare(std::vector<pollfd> &fds);
    // Handles what poll() found on the descriptors that the last prepare() added.
    void dispatch(const std::vector<pollfd> &fds);

private:
    struct Connection
    {
        int position = 0;
        posix::UniqueFd client;
        posix::UniqueFd agent;
        posix::WipedBuffer toAgent;  // from the client, not yet passed on
        std::size_t cleared = 0;     // the bytes at the front of toAgent that may go
        bool waitingForTurn = false; // the message after those is an add request, held
        posix::WipedBuffer toClient; // from the agent, not yet passed on
        std::size_t clientSlot = 0;  // its descriptors' places in the poll set
        std::size_t agentSlot = 0;
        bool closed = false;
    };

    OrderingProxy() = default;
    void acceptConnections();
    bool isOwnChild(int client, pid_t &pid, uid_t &uid) const;
    void clearMessages(Connection &connection);
    void passOn(Connection &connection);
    void receive(Connection &connection, bool fromClient);
    void close(Connection &connection);

    QString m_folder;
    QString m_socketPath;
    QByteArray m_agentAddress;
    posix::UniqueFd m_listener;
    std::size_t m_listenerSlot = 0;
    std::unordered_map<pid_t, int> m_children; // process id -> position
    int m_turn = 0;
    std::vector<std::unique_ptr<Connection>> m_connections;
};

} // namespace keyhaven::agent
