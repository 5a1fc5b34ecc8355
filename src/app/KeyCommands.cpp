#include "KeyCommands.h"

#include "keys/KeyEnrollment.h"
#include "keys/KeyInventory.h"
#include "keys/KeyLimitsStore.h"
#include "keys/Passphrase.h"
#include "platform/TerminalInput.h"
#include "platform/UserDefaults.h"
#include "posix/UniqueFd.h"
#include "session/SessionBus.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace keyhaven::app {

namespace {

// Longer than any passphrase a person types; ssh-add itself takes fewer.
constexpr qsizetype PassphraseLimit = 4096;

void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

int refused(const QString &reason)
{
    print(stderr, QStringLiteral("keyhaven: %1\n").arg(reason));
    return ExitRefused;
}

// The key path as the keyring keeps it: absolute, from where the command was given.
QString absoluteKeyPath(const QString &given)
{
    if (given.isEmpty())
        return given;
    return QDir::cleanPath(QFileInfo(given).absoluteFilePath());
}

// The read end of a pipe that holds the passphrase's bytes, and nothing else.
posix::UniqueFd pipeHolding(const QByteArray &bytes)
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return posix::UniqueFd();
    posix::UniqueFd readEnd(ends[0]);
    posix::UniqueFd writeEnd(ends[1]);
    // Far smaller than a pipe holds: the write does not wait for a reader.
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(writeEnd.get(), bytes.constData() + written,
                                  static_cast<size_t>(bytes.size() - written));
        if (n <= 0)
            return posix::UniqueFd();
        written += n;
    }
    return readEnd;
}

// Whether the running Keyhaven's agent holds the key, as its key list says (the seventh field:
// "loaded", "not-loaded", "not-answering" for a stopped agent, or "-" without an agent).
bool runningAgentHolds(const QString &path)
{
    const session::ScriptResult list = session::RunningInstance::listKeys();
    if (!list.ok)
        return false;
    for (const QString &line : list.text.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() > 6 && fields.first() == path)
            return fields.at(6) == QLatin1String("loaded");
    }
    return false;
}

// Stores the key's limits, through the running Keyhaven (which loads the key again with them)
// or in the preferences file when none runs. None when done, else why not.
std::optional<QString> storeLimits(const QString &path, const agent::KeyLimits &limits,
                                   bool throughInstance)
{
    if (throughInstance) {
        const session::ScriptResult result = session::RunningInstance::setKeyLimits(
            path, limits.confirm, limits.lifetimeSeconds.value_or(0), limits.destinations);
        if (!result.ok)
            return result.text;
        return std::nullopt;
    }
    keys::KeyLimitsStore(platform::UserDefaults::standard()).setLimits(path, limits);
    return std::nullopt;
}

int keyPolicy(const QString &path, const agent::KeyLimits &limits, bool throughInstance)
{
    if (const std::optional<QString> problem = storeLimits(path, limits, throughInstance))
        return refused(*problem);
    print(stdout, QCoreApplication::translate("CommandLine", "Limits of %1: %2.\n")
                      .arg(path, keys::KeyLimitsStore::describe(limits)));
    return ExitSuccess;
}

int addKey(const QString &path, const agent::KeyLimits &limits, bool throughInstance)
{
    // The limits go first, so that the agent never holds the key without them; they are put
    // back as they were when the key is refused.
    const agent::KeyLimits previous =
        keys::KeyLimitsStore(platform::UserDefaults::standard()).limits(path);
    const bool withLimits = !limits.isEmpty();
    if (withLimits) {
        if (const std::optional<QString> problem = storeLimits(path, limits, throughInstance))
            return refused(*problem);
    }
    auto restoreLimits = qScopeGuard([&] {
        if (withLimits)
            storeLimits(path, previous, throughInstance);
    });

    platform::SecretInput input = platform::readSecretLine(
        QStringLiteral("Passphrase for %1 (empty for none): ").arg(path), PassphraseLimit);
    // Our copy of the bytes goes, wiped, however this ends.
    auto wipeInput = qScopeGuard([&input] { keys::wipe(input.bytes); });
    switch (input.status) {
    case platform::SecretInput::Status::Read:
        break;
    case platform::SecretInput::Status::TooLong:
        return refused(
            QStringLiteral("The passphrase is longer than %1 bytes.").arg(PassphraseLimit));
    case platform::SecretInput::Status::Interrupted:
        return refused(QStringLiteral("The passphrase was not read: interrupted."));
    case platform::SecretInput::Status::Failed:
        return refused(QStringLiteral("The passphrase could not be read: %1").arg(input.error));
    }

    if (throughInstance) {
        const posix::UniqueFd passphrase = pipeHolding(input.bytes);
        keys::wipe(input.bytes);
        if (!passphrase.isValid())
            return refused(QStringLiteral("The passphrase could not be handed over."));
        const session::ScriptResult result =
            session::RunningInstance::addKey(path, passphrase.get());
        if (!result.ok)
            return refused(result.text);
        restoreLimits.dismiss();
        // A Keyhaven that runs no agent checked the key with one of its own, gone again.
        print(stdout, runningAgentHolds(path)
                          ? QStringLiteral("The keyring holds the passphrase of %1, and the agent "
                                           "holds the key.\n")
                                .arg(path)
                          : QStringLiteral("The keyring holds the passphrase of %1. Keyhaven runs "
                                           "no agent now: the key is loaded at its next start.\n")
                                .arg(path));
        return ExitSuccess;
    }

    const std::optional<keys::Passphrase> passphrase = keys::Passphrase::fromUtf8(input.bytes);
    keys::wipe(input.bytes);
    if (!passphrase)
        return refused(QStringLiteral("The passphrase is not UTF-8 text."));
    const keys::EnrollmentResult result = keys::KeyEnrollment(std::nullopt).add(path, *passphrase);
    if (!result.ok)
        return refused(result.message);
    restoreLimits.dismiss();
    print(stdout, QStringLiteral("The keyring holds the passphrase of %1; the key is loaded when "
                                 "Keyhaven starts its agent.\n")
                      .arg(path));
    return ExitSuccess;
}

int forgetKey(const QString &path, bool throughInstance)
{
    if (throughInstance) {
        const session::ScriptResult result = session::RunningInstance::forgetKey(path);
        if (!result.ok)
            return refused(result.text);
    } else {
        const keys::EnrollmentResult result = keys::KeyEnrollment(std::nullopt).forget(path);
        if (!result.ok)
            return refused(result.message);
    }
    print(stdout, QStringLiteral("Forgot %1.\n").arg(path));
    return ExitSuccess;
}

int listKeys(bool throughInstance)
{
    if (throughInstance) {
        const session::ScriptResult result = session::RunningInstance::listKeys();
        if (!result.ok)
            return refused(result.text);
        print(stdout, result.text);
        return ExitSuccess;
    }
    keys::KeyInventory inventory(keys::KeyInventory::userSshFolder(), std::nullopt, {});
    inventory.setKeyLimits(keys::KeyLimitsStore(platform::UserDefaults::standard()).all());
    const keys::KeyInventory::Result result = inventory.collect();
    // A list without the keyring's keys would mislead: none, as the running Keyhaven answers.
    if (result.keyringError)
        return refused(*result.keyringError);
    print(stdout, keys::KeyInventory::format(result.keys));
    return ExitSuccess;
}

} // namespace

int runKeyCommand(int argc, char **argv, const CommandLine &line)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Keyhaven"));
    QCoreApplication::setOrganizationName(QStringLiteral("Keyhaven"));

    if ((line.action == CommandLine::Action::AddKey ||
         line.action == CommandLine::Action::ForgetKey ||
         line.action == CommandLine::Action::KeyPolicy) &&
        line.keyPath.isEmpty()) {
        print(stderr, QStringLiteral("keyhaven: No key file was named.\n") + usageText());
        return ExitUsage;
    }
    const bool throughInstance =
        session::RunningInstance::find() == session::RunningInstance::State::Running;
    switch (line.action) {
    case CommandLine::Action::AddKey:
        return addKey(absoluteKeyPath(line.keyPath), line.limits, throughInstance);
    case CommandLine::Action::ForgetKey:
        return forgetKey(absoluteKeyPath(line.keyPath), throughInstance);
    case CommandLine::Action::ListKeys:
        return listKeys(throughInstance);
    case CommandLine::Action::KeyPolicy:
        return keyPolicy(absoluteKeyPath(line.keyPath), line.limits, throughInstance);
    default:
        return ExitUsage;
    }
}

} // namespace keyhaven::app
