#include "KeyEnrollment.h"

#include "KeyInventory.h"
#include "KeyTools.h"
#include "Passphrase.h"
#include "agent/SSHAgent.h"
#include "keychain/KeychainHandler.h"
#include "keychain/KeyringItems.h"
#include "platform/Log.h"
#include "posix/RegularFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace keyhaven::keys {

namespace {

EnrollmentResult failure(const QString &message)
{
    return {false, message, false};
}

// Why a path cannot name a key of the keyring; none when it can.
std::optional<QString> pathProblem(const QString &path)
{
    if (path.isEmpty())
        return QCoreApplication::translate("KeyEnrollment", "No key file was named.");
    // The keyring item is read at every log-in, from wherever Keyhaven was started.
    if (QDir::isRelativePath(path))
        return QCoreApplication::translate("KeyEnrollment", "The key path \"%1\" is not absolute.")
            .arg(path);
    if (path.contains(QChar(u'\0')))
        return QCoreApplication::translate("KeyEnrollment", "The key path holds a NUL character.");
    return std::nullopt;
}

} // namespace

KeyEnrollment::KeyEnrollment(std::optional<QString> agentSocket)
    : m_agentSocket(std::move(agentSocket))
{}

void KeyEnrollment::beginStep(Step step) const
{
    if (m_stepObserver)
        m_stepObserver(step);
}

QString KeyEnrollment::badPassphraseMessage()
{
    return QCoreApplication::translate("KeyEnrollment", "Bad passphrase");
}

void KeyEnrollment::logResult(const QString &action, const QString &path,
                              const EnrollmentResult &result)
{
    // The path came from outside (the bus, a text field), the message from ssh-add: each one
    // line, whatever it holds.
    if (result.ok)
        platform::logLine(QStringLiteral("Key %1: %2").arg(action, platform::escapedForLog(path)));
    else
        platform::logWarning(QStringLiteral("Key not %1: %2: %3")
                                 .arg(action, platform::escapedForLog(path),
                                      platform::escapedForLog(result.message)));
}

EnrollmentResult KeyEnrollment::add(const QString &path, const Passphrase &passphrase,
                                    const agent::KeyLimits &limits) const
{
    if (const std::optional<QString> problem = pathProblem(path))
        return failure(*problem);
    // ssh-add reads one line: a passphrase that holds a line break or a NUL would be checked cut
    // short and stored whole.
    for (const QChar c : passphrase.text()) {
        if (c == u'\n' || c == u'\r' || c == u'\0')
            return failure(QCoreApplication::translate(
                "KeyEnrollment", "The passphrase holds a line break or a NUL character."));
    }

    // ssh-add reads a certificate beside the key, too.
    if (const std::optional<QString> problem = companionProblem(agent::keyPathArgument(path)))
        return failure(
            QCoreApplication::translate("KeyEnrollment", "Attempt to add key \"%1\" refused: %2")
                .arg(path, *problem));

    // Without a running agent the key is checked with one of its own, for this check only.
    std::optional<PrivateAgent> privateAgent;
    QString socket;
    if (m_agentSocket) {
        socket = *m_agentSocket;
    } else {
        privateAgent.emplace();
        if (const std::optional<QString> problem = privateAgent->start())
            return failure(*problem);
        socket = privateAgent->socket();
    }
    // Limits only for the running agent: the private one is gone again after the check.
    const agent::AddOutcome outcome = agent::SSHAgent::runAddProgram(
        agent::AddProgram, agentEnvironment(socket), path, passphrase.text(), agent::AddTimeLimit,
        nullptr, m_agentSocket ? limits.addOptions() : QStringList());
    // Given an empty passphrase, ssh-add gives up at once, having only asked for one.
    const bool refused = outcome.isBadPassphrase() ||
                         (passphrase.isEmpty() && outcome.kind == agent::AddOutcome::Kind::Failed &&
                          outcome.errorText.startsWith(QLatin1String("Enter passphrase")));
    if (refused)
        return {false, badPassphraseMessage(), true};
    if (outcome.kind != agent::AddOutcome::Kind::Added) {
        return failure(agent::SSHAgent::messageForAddOutcome(path, outcome, agent::AddTimeLimit)
                           .value_or(QCoreApplication::translate(
                               "KeyEnrollment", "Keyhaven is quitting: the key was not checked.")));
    }

    beginStep(Step::Keyring);
    const PassphraseBytes bytes(passphrase);
    const keychain::KeychainStatus stored =
        keychain::storePassphrase(KeyringService, path, bytes.bytes());
    if (stored != keychain::KeychainStatus::Success)
        return failure(keyringProblem(stored));
    return {true, QString(), false};
}

std::optional<EnrollmentResult> KeyEnrollment::reload(const QString &path,
                                                      const agent::KeyLimits &limits) const
{
    if (!m_agentSocket)
        return failure(QCoreApplication::translate("KeyEnrollment", "No agent runs."));
    beginStep(Step::Keyring);
    const std::optional<QString> passphrase =
        keychain::KeychainHandler::passphraseForService(KeyringService, path);
    if (!passphrase)
        return std::nullopt;
    beginStep(Step::Checking);
    if (const std::optional<QString> problem = companionProblem(agent::keyPathArgument(path)))
        return failure(
            QCoreApplication::translate("KeyEnrollment", "Attempt to add key \"%1\" refused: %2")
                .arg(path, *problem));
    const agent::AddOutcome outcome = agent::SSHAgent::runAddProgram(
        agent::AddProgram, agentEnvironment(*m_agentSocket), path, *passphrase, agent::AddTimeLimit,
        nullptr, limits.addOptions());
    if (outcome.kind != agent::AddOutcome::Kind::Added) {
        return failure(agent::SSHAgent::messageForAddOutcome(path, outcome, agent::AddTimeLimit)
                           .value_or(QCoreApplication::translate(
                               "KeyEnrollment", "Keyhaven is quitting: the key was not loaded.")));
    }
    return EnrollmentResult{true, QString(), false};
}

EnrollmentResult KeyEnrollment::forget(const QString &path) const
{
    if (const std::optional<QString> problem = pathProblem(path))
        return failure(*problem);
    beginStep(Step::Keyring);
    const keychain::ClearResult cleared = keychain::clearPassphrases(KeyringService, path);
    if (cleared.status != keychain::KeychainStatus::Success)
        return failure(keyringProblem(cleared.status));
    beginStep(Step::Checking);

    bool removedFromAgent = false;
    if (m_agentSocket) {
        const QString argument = agent::keyPathArgument(path);
        // As key loading: ssh-add would read whatever the path names, and what lies beside it.
        const posix::PathKind kind = posix::pathKind(QFile::encodeName(argument).constData());
        if (kind != posix::PathKind::Other && !companionProblem(argument)) {
            const ToolRun run = runTool(agent::AddProgram, {QStringLiteral("-d"), argument},
                                        agentEnvironment(*m_agentSocket));
            removedFromAgent = run.finished && run.exitCode == 0;
            if (!removedFromAgent) {
                // Not held (ssh-add then fails too) is what was wanted; held still is not.
                const std::optional<KeyFingerprint> key = fingerprintOfKey(path);
                const std::optional<QStringList> held = agentFingerprints(*m_agentSocket);
                if (key && held && held->contains(key->fingerprint)) {
                    return failure(QCoreApplication::translate(
                                       "KeyEnrollment",
                                       "The key \"%1\" could not be removed from the agent:\n%2")
                                       .arg(path, run.finished
                                                      ? QString::fromUtf8(run.errors).trimmed()
                                                      : run.failure));
                }
            }
        }
    }
    if (cleared.removed == 0 && !removedFromAgent) {
        return failure(
            QCoreApplication::translate("KeyEnrollment",
                                        "The keyring holds no passphrase of \"%1\", and the agent "
                                        "does not hold the key.")
                .arg(path));
    }
    return {true, QString(), false};
}

} // namespace keyhaven::keys
