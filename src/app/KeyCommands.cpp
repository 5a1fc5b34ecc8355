/*
 * Carries out the key commands of the command line. runKeyCommand makes a QCoreApplication and
 * refuses add, forget or policy without a key path. It asks once whether a Keyhaven instance is
 * running and sends each action either as a request through session::RunningInstance or straight
 * to KeyEnrollment, KeyLimitsStore and KeyInventory. What was done goes to standard output.
 * Refusals go to standard error through refused() and notDone(), which also choose the exit
 * status. addKey stores limits before it reads the passphrase, wipes the passphrase's bytes, and
 * hands them to a running instance through a pipe.
 */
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

// The text is converted to the local 8-bit encoding and flushed at once, so each message is out
// before the next one on the other stream.
void print(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// Prefixes "keyhaven: " and returns ExitRefused, so callers can end with `return refused(...)`.
int refused(const QString &reason)
{
    print(stderr, QStringLiteral("keyhaven: %1\n").arg(reason));
    return ExitRefused;
}

// The key path as the keyring keeps it: absolute, from where the command was given.
QString absoluteKeyPath(const QString &given)
{
    // An empty path stays empty. Otherwise a relative path is made absolute against the working
    // directory and cleaned: "keys/../id_ed25519" given in /work becomes "/work/id_ed25519".
    if (given.isEmpty())
        return given;
    return QDir::cleanPath(QFileInfo(given).absoluteFilePath());
}

// The read end of a pipe that holds the passphrase's bytes, and nothing else.
posix::UniqueFd pipeHolding(const QByteArray &bytes)
{
    // O_CLOEXEC keeps both ends from passing to programs this process starts.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return posix::UniqueFd();
    // Both ends are owned at once, so each return closes what it should. The write end closes on
    // return, which gives the reader end of file right after the bytes.
    posix::UniqueFd readEnd(ends[0]);
    posix::UniqueFd writeEnd(ends[1]);
    // Far smaller than a pipe holds: the write does not wait for a reader.
    qsizetype written = 0;
    // The loop covers short writes. A failed or zero write gives an invalid descriptor, which the
    // caller reports as not handed over.
    while (written < bytes.size()) {
        const ssize_t n = ::write(writeEnd.get(), bytes.constData() + written,
                                  static_cast<size_t>(bytes.size() - written));
        if (n <= 0)
            return posix::UniqueFd();
        written += n;
    }
    return readEnd;
}

// What the running Keyhaven waits for when it cannot take a request, in words.
QString busyText(session::WaitReason reason)
{
    using session::WaitReason;
    // ReadingKeyring and KeyringUnlock differ: the first tells the caller to try again later,
    // while the second says its request is still under way. None, and any value outside the enum,
    // falls to the generic text.
    switch (reason) {
    case WaitReason::StartingAgent:
        return CommandLineText::tr(
            "Keyhaven is starting its agent. It takes requests again once that is done: try "
            "again in a moment.");
    case WaitReason::ReadingKeyring:
        return CommandLineText::tr(
            "Keyhaven is waiting for the keyring, which may be asking you to unlock it. It "
            "goes on once that is answered: try again then.");
    case WaitReason::LoadingKeys:
        return CommandLineText::tr(
            "Keyhaven is loading the keys into its agent. It takes requests again once that "
            "is done: try again in a moment.");
    case WaitReason::ShowingAlert:
        return CommandLineText::tr(
            "Keyhaven is showing an alert and waits for your answer. It goes on once that is "
            "answered: try again then.");
    case WaitReason::KeyringUnlock:
        return CommandLineText::tr(
            "Keyhaven is waiting for the keyring, which may be asking you to unlock it. Your "
            "request goes on once that is answered.");
    case WaitReason::TooManyRequests:
        return CommandLineText::tr(
            "Keyhaven has too many requests under way. Try again once they are done.");
    case WaitReason::None:
        break;
    }
    return CommandLineText::tr("Keyhaven is busy. Try again in a moment.");
}

// The exit status and the words for an answer of the running Keyhaven that is not Done.
int notDone(const session::InstanceAnswer &answer)
{
    using Kind = session::InstanceAnswer::Kind;
    // Only Busy and NotAnswering have their own exit statuses. Every other kind prints the
    // instance's own message and exits with ExitRefused.
    switch (answer.kind) {
    case Kind::Busy:
        print(stderr, QStringLiteral("keyhaven: %1\n").arg(busyText(answer.busyWith)));
        return ExitBusy;
    case Kind::NotAnswering:
        print(stderr, QStringLiteral("keyhaven: %1\n")
                          .arg(CommandLineText::tr(
                              "The running Keyhaven does not answer: it may be stopped or "
                              "hung. Nothing was done.")));
        return ExitNotAnswering;
    case Kind::Refused:
    case Kind::Failed:
    case Kind::Done:
        break;
    }
    return refused(answer.message);
}

// A key as the running Keyhaven lists it, as this command line prints it.
keys::KeyFacts factsOf(const session::KeyEntry &entry)
{
    keys::KeyFacts facts;
    facts.path = entry.path;
    facts.type = entry.type;
    facts.bits = entry.bits;
    facts.comment = entry.comment;
    facts.fingerprint = entry.fingerprint;
    facts.passphraseStored = entry.passphraseStored;
    // Unknown leaves inAgent unset and agentNotAnswering untouched. entryOf in KeyRequests.cpp
    // maps the other way.
    switch (entry.agent) {
    case session::AgentKeyState::Loaded:
        facts.inAgent = true;
        break;
    case session::AgentKeyState::NotLoaded:
        facts.inAgent = false;
        break;
    case session::AgentKeyState::NotAnswering:
        facts.agentNotAnswering = true;
        break;
    case session::AgentKeyState::Unknown:
        break;
    }
    facts.lastError = entry.lastError;
    facts.limits.confirm = entry.confirm;
    // On the wire a lifetime of 0 means none, so only a positive value becomes a lifetime, and
    // only a non-empty certificate is kept.
    if (entry.lifetimeSeconds > 0)
        facts.limits.lifetimeSeconds = entry.lifetimeSeconds;
    facts.limits.destinations = entry.destinations;
    if (!entry.certificate.isEmpty())
        facts.certificate = entry.certificate;
    return facts;
}

// Stores the key's limits, through the running Keyhaven (which loads the key again with them)
// or in the preferences file when none runs. None when done, else the exit status (why not is
// said on standard error).
std::optional<int> storeLimits(const QString &path, const agent::KeyLimits &limits,
                               bool throughInstance)
{
    // No lifetime is sent as 0, which the instance's handler turns back into none.
    if (throughInstance) {
        const session::InstanceAnswer answer = session::RunningInstance::setKeyLimits(
            path, limits.confirm, limits.lifetimeSeconds.value_or(0), limits.destinations);
        if (!answer.ok())
            return notDone(answer);
        return std::nullopt;
    }
    // With no instance running, the limits go straight into the standard defaults file.
    keys::KeyLimitsStore(platform::UserDefaults::standard()).setLimits(path, limits);
    return std::nullopt;
}

int keyPolicy(const QString &path, const agent::KeyLimits &limits, bool throughInstance)
{
    // A status means storing failed and has already been explained on standard error.
    if (const std::optional<int> status = storeLimits(path, limits, throughInstance))
        return *status;
    print(stdout, QCoreApplication::translate("CommandLine", "Limits of %1: %2.\n")
                      .arg(path, keys::KeyLimitsStore::describe(limits)));
    return ExitSuccess;
}

int addKey(const QString &path, const agent::KeyLimits &limits, bool throughInstance,
           bool inputClosed)
{
    // Standard input is the null device now: it would read as the empty passphrase.
    if (inputClosed)
        return refused(
            CommandLineText::tr("The passphrase could not be read: standard input is closed."));
    // The limits go first, so that the agent never holds the key without them; they are put
    // back as they were when the key is refused.
    const agent::KeyLimits previous =
        keys::KeyLimitsStore(platform::UserDefaults::standard()).limits(path);
    // Empty limits are neither stored first nor restored later, so the stored ones stay as they
    // are.
    const bool withLimits = !limits.isEmpty();
    if (withLimits) {
        if (const std::optional<int> status = storeLimits(path, limits, throughInstance))
            return *status;
    }
    // The guard covers every return from here on: a passphrase that was not read, a refused
    // hand-over, and a refusal by the instance or the keyring. It is dismissed only once the key
    // is accepted, and it ignores whether putting the old limits back works.
    auto restoreLimits = qScopeGuard([&] {
        if (withLimits)
            storeLimits(path, previous, throughInstance);
    });

    // The prompt says an empty line means no passphrase; PassphraseLimit caps what is read.
    platform::SecretInput input = platform::readSecretLine(
        CommandLineText::tr("Passphrase for %1 (empty for none): ").arg(path), PassphraseLimit);
    // Our copy of the bytes goes, wiped, however this ends.
    auto wipeInput = qScopeGuard([&input] { keys::wipe(input.bytes); });
    // Only Read goes on; each other status is refused with its own words.
    switch (input.status) {
    case platform::SecretInput::Status::Read:
        break;
    case platform::SecretInput::Status::TooLong:
        return refused(
            CommandLineText::tr("The passphrase is longer than %1 bytes.").arg(PassphraseLimit));
    case platform::SecretInput::Status::Interrupted:
        return refused(CommandLineText::tr("The passphrase was not read: interrupted."));
    case platform::SecretInput::Status::Cancelled:
        return refused(CommandLineText::tr("The passphrase was not read: cancelled."));
    case platform::SecretInput::Status::Failed:
        return refused(
            CommandLineText::tr("The passphrase could not be read: %1").arg(input.error));
    }

    if (throughInstance) {
        // The bytes go into the pipe and are wiped before the request is sent, so this process
        // holds no copy while it waits for the answer.
        const posix::UniqueFd passphrase = pipeHolding(input.bytes);
        keys::wipe(input.bytes);
        if (!passphrase.isValid())
            return refused(CommandLineText::tr("The passphrase could not be handed over."));
        const session::InstanceAnswer answer =
            session::RunningInstance::addKey(path, passphrase.get());
        if (!answer.ok())
            return notDone(answer);
        // The key was accepted, so the new limits stay.
        restoreLimits.dismiss();
        // A Keyhaven that runs no agent checked the key with one of its own, gone again.
        print(stdout,
              answer.agentHoldsKey
                  ? CommandLineText::tr("The keyring holds the passphrase of %1, and the agent "
                                        "holds the key.\n")
                        .arg(path)
                  : CommandLineText::tr("The keyring holds the passphrase of %1. Keyhaven runs "
                                        "no agent now: the key is loaded at its next start.\n")
                        .arg(path));
        return ExitSuccess;
    }

    // Without an instance the UTF-8 check happens here; a running instance does the same check on
    // what it reads from the pipe.
    const std::optional<keys::Passphrase> passphrase = keys::Passphrase::fromUtf8(input.bytes);
    keys::wipe(input.bytes);
    if (!passphrase)
        return refused(CommandLineText::tr("The passphrase is not UTF-8 text."));
    // No agent socket is given, so only the keyring is changed, as the success message says.
    const keys::EnrollmentResult result = keys::KeyEnrollment(std::nullopt).add(path, *passphrase);
    if (!result.ok)
        return refused(result.message);
    restoreLimits.dismiss();
    print(stdout,
          CommandLineText::tr("The keyring holds the passphrase of %1; the key is loaded when "
                              "Keyhaven starts its agent.\n")
              .arg(path));
    return ExitSuccess;
}

int forgetKey(const QString &path, bool throughInstance)
{
    if (throughInstance) {
        const session::InstanceAnswer answer = session::RunningInstance::forgetKey(path);
        if (!answer.ok())
            return notDone(answer);
    } else {
        // Without an instance, the key is forgotten through the keyring alone.
        const keys::EnrollmentResult result = keys::KeyEnrollment(std::nullopt).forget(path);
        if (!result.ok)
            return refused(result.message);
    }
    print(stdout, CommandLineText::tr("Forgot %1.\n").arg(path));
    return ExitSuccess;
}

int listKeys(bool throughInstance)
{
    if (throughInstance) {
        const session::InstanceAnswer answer = session::RunningInstance::listKeys();
        if (!answer.ok())
            return notDone(answer);
        QList<keys::KeyFacts> keys;
        keys.reserve(answer.keys.size());
        for (const session::KeyEntry &entry : answer.keys)
            keys.append(factsOf(entry));
        print(stdout, keys::KeyInventory::format(keys));
        return ExitSuccess;
    }
    // The list is built locally: the user's ssh folder, no agent socket, no load errors, and the
    // limits read from the standard defaults.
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

int runKeyCommand(int argc, char **argv, const CommandLine &line, bool inputClosed)
{
    // The application object and its names are set up before translations are loaded and before
    // any command runs.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Keyhaven"));
    QCoreApplication::setOrganizationName(QStringLiteral("Keyhaven"));
    translateCommandLine();

    // Only ListKeys does without a key path; the other three are refused with the usage text.
    if ((line.action == CommandLine::Action::AddKey ||
         line.action == CommandLine::Action::ForgetKey ||
         line.action == CommandLine::Action::KeyPolicy) &&
        line.keyPath.isEmpty()) {
        print(stderr,
              QStringLiteral("keyhaven: %1\n").arg(CommandLineText::tr("No key file was named.")) +
                  usageText());
        return ExitUsage;
    }
    // One lookup decides the route for the whole command: only the Running state goes through the
    // instance, and any other state works locally.
    const bool throughInstance =
        session::RunningInstance::find() == session::RunningInstance::State::Running;
    switch (line.action) {
    case CommandLine::Action::AddKey:
        return addKey(absoluteKeyPath(line.keyPath), line.limits, throughInstance, inputClosed);
    case CommandLine::Action::ForgetKey:
        return forgetKey(absoluteKeyPath(line.keyPath), throughInstance);
    case CommandLine::Action::ListKeys:
        return listKeys(throughInstance);
    case CommandLine::Action::KeyPolicy:
        return keyPolicy(absoluteKeyPath(line.keyPath), line.limits, throughInstance);
    // An action not handled here counts as a usage error.
    default:
        return ExitUsage;
    }
}

} // namespace keyhaven::app
