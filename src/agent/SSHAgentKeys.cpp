// Key loading: one run of ssh-add per key, its passphrase written to the program's standard input.

#include "SSHAgent.h"

#include "KeyLoader.h"

#include <QCoreApplication>

namespace keyhaven::agent {

namespace {

const QString BadPassphrase = QStringLiteral("Bad passphrase");
QString incorrectPassphrase()
{
    return QCoreApplication::translate(
        "SSHAgent", "Incorrect passphrase for key. Check password entered in Keychain.");
}

} // namespace

bool AddOutcome::isBadPassphrase() const
{
    return kind == Kind::Failed && errorText.contains(BadPassphrase, Qt::CaseSensitive);
}

bool SSHAgent::addKey(const QString &keyPath, const QString &password, const KeyLimits &limits)
{
    return runAddForKey(keyPath, password, limits);
}

bool SSHAgent::runAddForKey(const QString &keyPath, const QString &password,
                            const KeyLimits &limits)
{
    m_lastAddFailure.reset();
    if (!isValid())
        return false;

    const AddOutcome outcome = runAddProgram(m_addProgram, agentEnvironment(), keyPath, password,
                                             m_addTimeLimit, m_interruption, limits.addOptions());
    if (outcome.kind == AddOutcome::Kind::Added)
        return true;
    m_lastAddFailure = messageForAddOutcome(keyPath, outcome, m_addTimeLimit);
    if (m_lastAddFailure)
        dispatchError(*m_lastAddFailure);
    return false;
}

QString keyPathArgument(const QString &path)
{
    return path.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + path : path;
}

const QProcessEnvironment &SSHAgent::agentEnvironment()
{
    if (!m_agentEnv) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("SSH_AUTH_SOCK"), *m_authSocket);
        m_agentEnv = environment;
    }
    return *m_agentEnv;
}

std::vector<KeyAddResult> SSHAgent::addKeys(const QList<KeyToAdd> &keys)
{
    m_lastAddFailure.reset();
    std::vector<KeyAddResult> results(static_cast<std::size_t>(keys.size()));
    if (!isValid())
        return results;
    KeyLoadSettings settings;
    settings.program = m_addProgram;
    settings.environment = agentEnvironment();
    settings.limit = m_addTimeLimit;
    settings.concurrency = m_addConcurrency > 0 ? m_addConcurrency : keyLoadConcurrency();
    settings.interruption = m_interruption;
    const std::vector<std::optional<AddOutcome>> outcomes = loadKeys(keys, settings);
    // The messages in the order of the keys, however the children finished.
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!outcomes[i])
            continue;
        results[i].tried = true;
        results[i].added = outcomes[i]->kind == AddOutcome::Kind::Added;
        results[i].failure =
            messageForAddOutcome(keys[qsizetype(i)].keyPath, *outcomes[i], m_addTimeLimit);
        if (results[i].failure)
            dispatchError(*results[i].failure);
    }
    return results;
}

AddOutcome SSHAgent::runAddProgram(const QString &program, const QProcessEnvironment &environment,
                                   const QString &keyPath, const QString &password,
                                   std::chrono::milliseconds limit,
                                   const std::atomic_bool *interruption, const QStringList &options)
{
    KeyLoadSettings settings;
    settings.program = program;
    settings.environment = environment;
    settings.limit = limit;
    settings.interruption = interruption;
    const std::vector<std::optional<AddOutcome>> outcomes =
        loadKeys({KeyToAdd{keyPath, password, options}}, settings);
    return outcomes.front().value_or(AddOutcome{
        AddOutcome::Kind::Interrupted, 0, QString(),
        program + QLatin1Char(' ') + (options + QStringList{keyPathArgument(keyPath)}).join(u' ')});
}

std::optional<QString> SSHAgent::messageForAddOutcome(const QString &keyPath,
                                                      const AddOutcome &outcome,
                                                      std::chrono::milliseconds limit)
{
    using Kind = AddOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Added:
    case Kind::Interrupted: // the application is quitting: there is no one to tell
        return std::nullopt;
    case Kind::NotRegularFile:
        return QCoreApplication::translate(
                   "SSHAgent", "Attempt to add key \"%1\" refused: it is not a regular file.")
            .arg(keyPath);
    case Kind::CannotRun:
        return QCoreApplication::translate("SSHAgent", "Unable to run \"%1\": %2.")
            .arg(outcome.commandLine, outcome.errorText);
    case Kind::TimedOut:
        return QCoreApplication::translate(
                   "SSHAgent", "Attempt to add key \"%1\" using ssh-add failed: it did not finish "
                               "within %2 and was stopped.")
            .arg(keyPath, durationText(limit));
    case Kind::Failed:
        break;
    }
    const QString errorText = outcome.isBadPassphrase() ? incorrectPassphrase() : outcome.errorText;
    return QCoreApplication::translate(
               "SSHAgent", "Attempt to add key \"%1\" using ssh-add failed with exit code %2:\n%3")
        .arg(keyPath, QString::number(outcome.exitCode), quotedOutput(errorText));
}

} // namespace keyhaven::agent
