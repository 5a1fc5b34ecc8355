#include "KeyRequests.h"

#include "keys/Background.h"
#include "keys/KeyEnrollment.h"
#include "keys/KeyInventory.h"
#include "keys/KeySession.h"
#include "keys/Passphrase.h"

#include <QDeadlineTimer>
#include <QScopeGuard>

#include <algorithm>
#include <string.h> // explicit_bzero

#include <cerrno>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace keyhaven::app {

namespace {

// As the command line reads it.
constexpr qsizetype PassphraseLimit = 4096;
// The sender writes the passphrase before it calls: its end is closed by then, or soon after.
constexpr int PassphraseReadLimitMs = 10000;

// The passphrase from the read end of a pipe, read to its end; none with why not.
struct PipeSecret
{
    std::optional<keys::Passphrase> passphrase;
    QString problem;
};

PipeSecret readPassphrase(int fd)
{
    if (fd < 0)
        return {std::nullopt, QStringLiteral("No passphrase came with the request.")};
    QByteArray bytes;
    // Room for all of it from the start: a growing array would leave copies behind.
    bytes.reserve(PassphraseLimit + 1);
    auto wipeBytes = qScopeGuard([&bytes] { keys::wipe(bytes); });
    const QDeadlineTimer deadline(PassphraseReadLimitMs);
    char chunk[256];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled =
            ::poll(&ready, 1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return {std::nullopt, QStringLiteral("The passphrase did not arrive.")};
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {std::nullopt, QStringLiteral("The passphrase could not be read.")};
        if (got == 0)
            break;
        if (bytes.size() + got > PassphraseLimit) {
            explicit_bzero(chunk, sizeof chunk);
            return {std::nullopt,
                    QStringLiteral("The passphrase is longer than %1 bytes.").arg(PassphraseLimit)};
        }
        bytes.append(chunk, got);
        explicit_bzero(chunk, sizeof chunk);
    }
    std::optional<keys::Passphrase> passphrase = keys::Passphrase::fromUtf8(bytes);
    if (!passphrase)
        return {std::nullopt, QStringLiteral("The passphrase is not UTF-8 text.")};
    return {std::move(passphrase), QString()};
}

} // namespace

KeyRequests::KeyRequests(keys::KeySession &session, QObject *parent)
    : QObject(parent), m_session(session)
{}

session::KeyRequestHandlers KeyRequests::handlers()
{
    return {
        [this](const QString &path, posix::UniqueFd passphrase, session::ScriptReply reply) {
            addKey(path, std::move(passphrase), std::move(reply));
        },
        [this](const QString &path, session::ScriptReply reply) {
            forgetKey(path, std::move(reply));
        },
        [this](session::ScriptReply reply) { listKeys(std::move(reply)); },
    };
}

void KeyRequests::addKey(const QString &path, posix::UniqueFd passphrase,
                         session::ScriptReply reply)
{
    auto fd = std::make_shared<posix::UniqueFd>(std::move(passphrase));
    keys::runInBackground(
        this,
        [path, fd, socket = m_session.agentSocket()] {
            const PipeSecret secret = readPassphrase(fd->get());
            fd->reset();
            if (!secret.passphrase)
                return keys::EnrollmentResult{false, secret.problem, false};
            return keys::KeyEnrollment(socket).add(path, *secret.passphrase);
        },
        [this, path, reply = std::move(reply)](const keys::EnrollmentResult &result) {
            keys::KeyEnrollment::logResult(QStringLiteral("added"), path, result);
            if (result.ok) {
                m_session.setLoadError(path, std::nullopt);
                m_session.noteKeysChanged();
            }
            reply({result.ok, result.message});
        });
}

void KeyRequests::forgetKey(const QString &path, session::ScriptReply reply)
{
    keys::runInBackground(
        this,
        [path, socket = m_session.agentSocket()] {
            return keys::KeyEnrollment(socket).forget(path);
        },
        [this, path, reply = std::move(reply)](const keys::EnrollmentResult &result) {
            keys::KeyEnrollment::logResult(QStringLiteral("forgotten"), path, result);
            m_session.noteKeysChanged();
            reply({result.ok, result.message});
        });
}

void KeyRequests::listKeys(session::ScriptReply reply)
{
    const keys::KeyInventory inventory(keys::KeyInventory::userSshFolder(), m_session.agentSocket(),
                                       m_session.loadErrors());
    keys::runInBackground(
        this, [inventory] { return inventory.collect(); },
        [reply = std::move(reply)](const keys::KeyInventory::Result &result) {
            if (result.keyringError)
                reply({false, *result.keyringError});
            else
                reply({true, keys::KeyInventory::format(result.keys)});
        });
}

} // namespace keyhaven::app
