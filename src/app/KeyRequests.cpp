#include "KeyRequests.h"

#include "keys/Background.h"
#include "keys/KeyEnrollment.h"
#include "keys/KeyInventory.h"
#include "keys/KeyLimitsStore.h"
#include "keys/KeySession.h"
#include "keys/Passphrase.h"
#include "platform/Log.h"

#include <QCoreApplication>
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

KeyRequests::KeyRequests(keys::KeySession &session, platform::UserDefaults &defaults,
                         QObject *parent)
    : QObject(parent), m_session(session), m_defaults(defaults)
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
        [this](const QString &path, bool confirm, qint64 lifetime, const QStringList &destinations,
               session::ScriptReply reply) {
            agent::KeyLimits limits;
            limits.confirm = confirm;
            if (lifetime > 0)
                limits.lifetimeSeconds = lifetime;
            limits.destinations = destinations;
            setKeyLimits(path, limits, std::move(reply));
        },
    };
}

void KeyRequests::addKey(const QString &path, posix::UniqueFd passphrase,
                         session::ScriptReply reply)
{
    auto fd = std::make_shared<posix::UniqueFd>(std::move(passphrase));
    keys::runInBackground(
        this,
        [path, fd, socket = m_session.agentSocket(),
         limits = keys::KeyLimitsStore(m_defaults).limits(path)] {
            const PipeSecret secret = readPassphrase(fd->get());
            fd->reset();
            if (!secret.passphrase)
                return keys::EnrollmentResult{false, secret.problem, false};
            return keys::KeyEnrollment(socket).add(path, *secret.passphrase, limits);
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

void KeyRequests::setKeyLimits(const QString &path, const agent::KeyLimits &limits,
                               session::ScriptReply reply)
{
    for (const QString &destination : limits.destinations) {
        if (!agent::isValidDestination(destination)) {
            reply({false, QCoreApplication::translate("KeyRequests",
                                                      "The destination \"%1\" cannot be used.")
                              .arg(destination)});
            return;
        }
    }
    if (limits.lifetimeSeconds &&
        (*limits.lifetimeSeconds <= 0 || *limits.lifetimeSeconds > agent::LongestKeyLifetime)) {
        reply({false, QCoreApplication::translate("KeyRequests", "The lifetime is out of range.")});
        return;
    }
    keys::KeyLimitsStore(m_defaults).setLimits(path, limits);
    platform::logLine(
        QStringLiteral("Limits of %1: %2").arg(path, keys::KeyLimitsStore::describe(limits)));
    const std::optional<QString> socket = m_session.agentSocket();
    if (!socket) {
        m_session.noteKeysChanged();
        reply({true, QStringLiteral("stored")});
        return;
    }
    keys::runInBackground(
        this, [path, limits, socket] { return keys::KeyEnrollment(socket).reload(path, limits); },
        [this, path,
         reply = std::move(reply)](const std::optional<keys::EnrollmentResult> &result) {
            m_session.noteKeysChanged();
            if (!result) {
                reply({true, QStringLiteral("stored")}); // not in the keyring: nothing to load
                return;
            }
            keys::KeyEnrollment::logResult(QStringLiteral("loaded with its new limits"), path,
                                           *result);
            if (!result->ok) {
                m_session.setLoadError(path, result->message);
                reply({false, result->message});
                return;
            }
            m_session.setLoadError(path, std::nullopt);
            reply({true, QStringLiteral("loaded")});
        });
}

void KeyRequests::listKeys(session::ScriptReply reply)
{
    keys::KeyInventory inventory(keys::KeyInventory::userSshFolder(), m_session.agentSocket(),
                                 m_session.loadErrors());
    inventory.setKeyLimits(keys::KeyLimitsStore(m_defaults).all());
    inventory.setAgentNotAnswering(m_session.agentState() ==
                                   keys::KeySession::AgentState::NotAnswering);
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
