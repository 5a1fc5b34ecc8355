/*
 * Relays the agent protocol between ssh-add children and the real agent, holding each add request
 * until its child's position is the current turn. open() sweeps folders left by dead processes,
 * then makes a private folder and a listening socket in it. Each round, the owner calls prepare()
 * to add descriptors to a poll set, polls, and passes the results to dispatch(). dispatch() reads
 * into per-connection buffers, splits client bytes into length-prefixed messages to decide how far
 * they may go, and writes them on. admit(), setTurn() and childEnded() come from the owner as
 * children start, take their turn and end; closed connections are erased after each pass.
 */
#include "OrderingProxy.h"

#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace keyhaven::agent {
namespace {

// Folders are named prefix, process id, dash, then the mkdtemp suffix; removeLeftovers reads the
// id back from that middle field.
const QString FolderPrefix = QStringLiteral("keyhaven-load-");
const QByteArray SocketName = "agent";
// How much is read at once, in either direction.
constexpr std::size_t ReadSize = std::size_t(4) * 1024;

QString systemError(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// The address is zeroed first, so the path must be strictly shorter than sun_path to keep a
// terminating zero; a path of exactly sizeof sun_path bytes is refused, as is an empty one.
bool makeAddress(const QByteArray &path, sockaddr_un &address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return true;
}

// The folder of the socket: $XDG_RUNTIME_DIR, which only the user can enter, where there is one.
QString baseFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QFileInfo(runtime).isAbsolute() && QFileInfo(runtime).isDir())
        return runtime;
    return QDir::tempPath();
}

// Folders that a Keyhaven killed while it loaded keys has left, "keyhaven-load-PID-XXXXXX" with
// no process PID any more: their socket goes, then the folder. Only our own folders, never
// through a link.
void removeLeftovers(const QString &base)
{
    const QByteArray encodedBase = QFile::encodeName(base);
    DIR *folder = ::opendir(encodedBase.constData());
    if (folder == nullptr)
        return;
    while (const dirent *entry = ::readdir(folder)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (!name.startsWith(FolderPrefix))
            continue;
        bool isNumber = false;
        // For "keyhaven-load-1234-ab12CD", mid() leaves "1234-ab12CD" and section() takes "1234".
        const pid_t owner = name.mid(FolderPrefix.size()).section(u'-', 0, 0).toInt(&isNumber);
        // kill with signal 0 only probes. Only ESRCH (no such process) marks a folder as left
        // over; EPERM means the id is alive under another user, so that folder is kept. Our own id
        // is skipped so that a live load's folder is not touched.
        if (!isNumber || owner <= 0 || owner == ::getpid() ||
            !(::kill(owner, 0) != 0 && errno == ESRCH))
            continue;
        const QByteArray path = encodedBase + '/' + entry->d_name;
        // lstat rather than stat, so a link named like our folder is not followed; the folder must
        // also belong to our effective user.
        struct stat info = {};
        if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        ::unlink((path + '/' + SocketName).constData());
        ::rmdir(path.constData());
    }
    ::closedir(folder);
}

// Returns the index of the new entry. Connections keep these indices until dispatch(), so the
// owner must not reorder `fds` in between.
std::size_t addSlot(std::vector<pollfd> &fds, int fd, short events)
{
    fds.push_back({fd, events, 0});
    return fds.size() - 1;
}

} // namespace

std::unique_ptr<OrderingProxy> OrderingProxy::open(const QString &agentSocket, QString &error)
{
    std::unique_ptr<OrderingProxy> proxy(new OrderingProxy);
    proxy->m_agentAddress = QFile::encodeName(agentSocket);
    sockaddr_un address;
    // The agent's address is checked before anything is created, so this failure leaves nothing on
    // disk.
    if (!makeAddress(proxy->m_agentAddress, address)) {
        error = QStringLiteral("the agent's socket path does not fit a socket address");
        return nullptr;
    }

    const QString base = baseFolder();
    removeLeftovers(base);
    // mkdtemp makes the folder for the user alone (mode 0700).
    QByteArray folder = QFile::encodeName(base + u'/' + FolderPrefix + QString::number(::getpid()) +
                                          QStringLiteral("-XXXXXX"));
    if (::mkdtemp(folder.data()) == nullptr) {
        error = QStringLiteral("no folder in %1: %2").arg(base, systemError(errno));
        return nullptr;
    }
    // Set right after mkdtemp, so that when a later step fails and the proxy is discarded, its
    // destructor removes the folder.
    proxy->m_folder = QFile::decodeName(folder);
    const QByteArray socketPath = folder + '/' + SocketName;
    if (!makeAddress(socketPath, address)) {
        error = QStringLiteral("%1 is too long for a socket address")
                    .arg(QFile::decodeName(socketPath));
        return nullptr;
    }
    // Non-blocking, so the accept4 loop ends on EAGAIN instead of blocking; close-on-exec, so the
    // children do not inherit the listener.
    proxy->m_listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!proxy->m_listener.isValid() ||
        ::bind(proxy->m_listener.get(), reinterpret_cast<const sockaddr *>(&address),
               sizeof address) != 0 ||
        ::listen(proxy->m_listener.get(), SOMAXCONN) != 0) {
        error = QStringLiteral("no socket at %1: %2")
                    .arg(QFile::decodeName(socketPath), systemError(errno));
        return nullptr;
    }
    proxy->m_socketPath = QFile::decodeName(socketPath);
    return proxy;
}

// The socket file is unlinked before rmdir, which succeeds only on an empty folder.
OrderingProxy::~OrderingProxy()
{
    for (const std::unique_ptr<Connection> &connection : m_connections)
        close(*connection);
    m_listener.reset();
    if (!m_socketPath.isEmpty())
        ::unlink(QFile::encodeName(m_socketPath).constData());
    if (!m_folder.isEmpty())
        ::rmdir(QFile::encodeName(m_folder).constData());
}

void OrderingProxy::admit(pid_t pid, int position)
{
    m_children[pid] = position;
}

void OrderingProxy::childEnded(int position)
{
    // Every process id mapped to this position is dropped, so a reused id cannot pass isOwnChild
    // afterwards.
    std::erase_if(m_children, [position](const auto &child) { return child.second == position; });
    for (const std::unique_ptr<Connection> &connection : m_connections) {
        if (connection->position == position)
            close(*connection);
    }
    std::erase_if(m_connections, [](const auto &connection) { return connection->closed; });
}

void OrderingProxy::setTurn(int position)
{
    m_turn = position;
    for (const std::unique_ptr<Connection> &connection : m_connections) {
        // Only connections held on an add request resume. clearMessages now lets that request
        // through, since the position equals m_turn, and passOn may close the connection, hence
        // the erase below.
        if (connection->position == position && connection->waitingForTurn) {
            connection->waitingForTurn = false;
            clearMessages(*connection);
            passOn(*connection);
        }
    }
    std::erase_if(m_connections, [](const auto &connection) { return connection->closed; });
}

void OrderingProxy::prepare(std::vector<pollfd> &fds)
{
    m_listenerSlot = addSlot(fds, m_listener.get(), POLLIN);
    for (const std::unique_ptr<Connection> &c : m_connections) {
        // A held message is read whole and then waits; nothing more is read behind it.
        const bool clientReadable =
            !c->waitingForTurn && c->toAgent.size() < MaxAgentMessage + 4 + ReadSize;
        c->clientSlot = addSlot(fds, c->client.get(),
                                static_cast<short>((clientReadable ? POLLIN : 0) |
                                                   (c->toClient.isEmpty() ? 0 : POLLOUT)));
        // The agent is not read once toClient holds a full largest reply, which stalls the agent
        // until the client takes its bytes. Writing to the agent is asked for only while cleared
        // bytes wait.
        c->agentSlot =
            addSlot(fds, c->agent.get(),
                    static_cast<short>((c->toClient.size() < MaxAgentMessage + 4 ? POLLIN : 0) |
                                       (c->cleared > 0 ? POLLOUT : 0)));
    }
}

void OrderingProxy::dispatch(const std::vector<pollfd> &fds)
{
    // Connections accepted below have no slots in `fds` yet: only the ones before them are
    // looked at.
    const std::size_t known = m_connections.size();
    for (std::size_t i = 0; i < known; ++i) {
        Connection &c = *m_connections[i];
        const short client = fds[c.clientSlot].revents;
        const short agent = fds[c.agentSlot].revents;
        // POLLHUP and POLLERR also go to receive(), whose recv then returns 0 or an error and
        // closes the connection.
        if (!c.closed && (client & (POLLIN | POLLHUP | POLLERR)) != 0)
            receive(c, true);
        if (!c.closed && (agent & (POLLIN | POLLHUP | POLLERR)) != 0)
            receive(c, false);
        if (!c.closed && (client & POLLOUT || agent & POLLOUT))
            passOn(c);
    }
    std::erase_if(m_connections, [](const auto &connection) { return connection->closed; });
    // The listener is handled last, after closed connections are erased, so new connections are
    // appended and get slots only in the next prepare().
    if ((fds[m_listenerSlot].revents & POLLIN) != 0)
        acceptConnections();
}

bool OrderingProxy::isOwnChild(int client, pid_t &pid, uid_t &uid) const
{
    ucred credentials = {};
    socklen_t size = sizeof credentials;
    // SO_PEERCRED gives the peer's process and user at connect time; `pid` and `uid` are filled
    // for the log even when the answer is false.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    pid = credentials.pid;
    uid = credentials.uid;
    // A child that has not been reaped keeps its id: no other process can have it meanwhile.
    return credentials.uid == ::geteuid() && m_children.contains(credentials.pid);
}

void OrderingProxy::acceptConnections()
{
    for (;;) {
        posix::UniqueFd client(
            ::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client.isValid())
            return; // EAGAIN: all taken; anything else: the next round tries again
        pid_t pid = 0;
        uid_t uid = 0;
        if (!isOwnChild(client.get(), pid, uid)) {
            platform::logWarning(
                QStringLiteral("Refused a connection to the key-loading socket from process %1 "
                               "of user %2: it is not an ssh-add that Keyhaven started")
                    .arg(QString::number(pid), QString::number(uid)));
            continue;
        }
        auto connection = std::make_unique<Connection>();
        // at() cannot throw here: isOwnChild has just checked that the id is in m_children.
        connection->position = m_children.at(pid);
        connection->client = std::move(client);
        connection->agent.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un address;
        // The result is not checked: open() already refused an agent path that does not fit.
        makeAddress(m_agentAddress, address);
        // A local socket connects at once, or not at all (EAGAIN: its queue is full).
        if (!connection->agent.isValid() ||
            ::connect(connection->agent.get(), reinterpret_cast<const sockaddr *>(&address),
                      sizeof address) != 0) {
            platform::logWarning(QStringLiteral("Could not reach the agent at %1: %2")
                                     .arg(QFile::decodeName(m_agentAddress), systemError(errno)));
            continue; // the child sees its connection end, and fails as without an agent
        }
        m_connections.push_back(std::move(connection));
    }
}

void OrderingProxy::receive(Connection &c, bool fromClient)
{
    posix::WipedBuffer &buffer = fromClient ? c.toAgent : c.toClient;
    const int fd = fromClient ? c.client.get() : c.agent.get();
    // reserve() makes room for one read, and commit() keeps only what arrived; on EAGAIN or EINTR
    // nothing is committed.
    const ssize_t got = ::recv(fd, buffer.reserve(ReadSize), ReadSize, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        // Either side gone: the other sees its connection end.
        close(c);
        return;
    }
    buffer.commit(static_cast<std::size_t>(got));
    // Only client bytes are framed, to find add requests; the agent's replies pass through as they
    // come.
    if (fromClient)
        clearMessages(c);
    if (!c.closed)
        passOn(c);
}

// Each message is a 4-byte big-endian length, then that many bytes, the first being the type. For
// example, 00 00 00 05 followed by type 17 is an add request of length 5: if it is not this
// connection's turn, it is held; otherwise cleared grows by 9. A zero-length message counts as no
// add.
void OrderingProxy::clearMessages(Connection &c)
{
    // Whole messages, one after the other, up to the first add request that must wait.
    while (!c.waitingForTurn) {
        const std::size_t left = c.toAgent.size() - c.cleared;
        if (left < 4)
            return;
        const unsigned char *message = c.toAgent.data() + c.cleared;
        const std::size_t length = (std::size_t(message[0]) << 24) |
                                   (std::size_t(message[1]) << 16) |
                                   (std::size_t(message[2]) << 8) | std::size_t(message[3]);
        // An oversized length closes the connection before more is buffered for it.
        if (length > MaxAgentMessage) {
            close(c);
            return;
        }
        if (left < 4 + length)
            return;
        const bool adds = length > 0 && (message[4] == AddIdentityRequest ||
                                         message[4] == AddConstrainedIdentityRequest);
        if (adds && c.position != m_turn) {
            c.waitingForTurn = true;
            return;
        }
        c.cleared += 4 + length;
    }
}

void OrderingProxy::passOn(Connection &c)
{
    if (c.cleared > 0) {
        // Only the cleared prefix is sent; a held request stays in toAgent after it.
        const ssize_t sent =
            ::send(c.agent.get(), c.toAgent.data(), c.cleared, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            close(c);
            return;
        }
        if (sent > 0) {
            // What the agent has is wiped here at once: a key leaves no copy behind.
            c.toAgent.consume(static_cast<std::size_t>(sent));
            // cleared shrinks by what was sent, so it still counts the bytes at the new front that
            // may go.
            c.cleared -= static_cast<std::size_t>(sent);
        }
    }
    if (!c.toClient.isEmpty()) {
        const ssize_t sent = ::send(c.client.get(), c.toClient.data(), c.toClient.size(),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            close(c);
            return;
        }
        if (sent > 0)
            c.toClient.consume(static_cast<std::size_t>(sent));
    }
}

void OrderingProxy::close(Connection &c)
{
    // The Connection object stays, marked closed; callers check `closed` after each step and erase
    // it afterwards.
    c.client.reset();
    c.agent.reset();
    c.toAgent.reset();
    c.toClient.reset();
    c.cleared = 0;
    c.waitingForTurn = false;
    c.closed = true;
}

} // namespace keyhaven::agent
