// Key loading: one run of ssh-add per key, its passphrase written to the program's standard input.

#include "SSHAgent.h"

#include "platform/ChildWait.h"
#include "platform/Files.h"

#include <QCoreApplication>
#include <QProcess>

#include <string.h> // explicit_bzero
#include <unistd.h>

namespace keyhaven::agent {

namespace {

const QString BadPassphrase = QStringLiteral("Bad passphrase");
QString incorrectPassphrase()
{
    return QCoreApplication::translate(
        "SSHAgent", "Incorrect passphrase for key. Check password entered in Keychain.");
}

// Bytes of our own that hold a passphrase: wiped when they go.
class WipedBytes
{
public:
    explicit WipedBytes(QByteArray bytes) : m_bytes(std::move(bytes)) {}
    ~WipedBytes()
    {
        // Ours alone (made by toUtf8 and appended to), so data() does not copy.
        if (!m_bytes.isEmpty())
            explicit_bzero(m_bytes.data(), static_cast<size_t>(m_bytes.size()));
    }
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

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

    if (!m_agentEnv) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("SSH_AUTH_SOCK"), *m_authSocket);
        m_agentEnv = environment;
    }

    const AddOutcome outcome = runAddProgram(m_addProgram, *m_agentEnv, keyPath, password,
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

AddOutcome SSHAgent::runAddProgram(const QString &program, const QProcessEnvironment &environment,
                                   const QString &keyPath, const QString &password,
                                   std::chrono::milliseconds limit,
                                   const std::atomic_bool *interruption, const QStringList &options)
{
    using Kind = AddOutcome::Kind;
    const QString argument = keyPathArgument(keyPath);
    const QStringList arguments = options + QStringList{argument};
    const QString commandLine = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    // ssh-add reads whatever the path names: a named pipe or a device would keep it reading. A
    // path with nothing at it is left to ssh-add, which says so in its own words.
    if (platform::isNonRegularFileAtPath(argument))
        return {Kind::NotRegularFile, 0, QString(), commandLine};

    QProcess task;
    task.setProgram(program);
    task.setArguments(arguments);
    // Exactly one variable: no DISPLAY or SSH_ASKPASS to send ssh-add to a dialog, nothing of the
    // application's own environment.
    task.setProcessEnvironment(environment);
    task.setStandardOutputFile(QProcess::nullDevice());
    // No controlling terminal: started from a terminal, ssh-add would otherwise ask for the
    // passphrase there (through /dev/tty) and wait for someone to type it.
    task.setChildProcessModifier([] { ::setsid(); });

    // The passphrase in the system's default encoding for byte strings (UTF-8 here) and two line
    // feeds: one ends the passphrase, the other answers ssh-add's second try after a wrong one
    // with an empty line, which makes it give up.
    WipedBytes input(password.toUtf8().append("\n\n"));

    task.start(QIODevice::ReadWrite);
    if (!task.waitForStarted(-1))
        return {Kind::CannotRun, 0, task.errorString(), commandLine};
    // Qt copies the bytes into its write buffer and writes them while it waits below. A child
    // that has already gone (a missing key file) makes that write fail with EPIPE: QProcess
    // ignores SIGPIPE for its writes, so the application lives on and the child is judged by its
    // exit status.
    task.write(input.bytes().constData(), input.bytes().size());
    task.closeWriteChannel();
    switch (platform::waitForChild(task, limit, {}, interruption)) {
    case platform::WaitOutcome::Finished:
        break;
    case platform::WaitOutcome::TimedOut:
        return {Kind::TimedOut, 0, QString(), commandLine};
    case platform::WaitOutcome::Interrupted:
        return {Kind::Interrupted, 0, QString(), commandLine};
    }

    const int exitCode = task.exitCode();
    if (task.exitStatus() == QProcess::NormalExit && exitCode == 0)
        return {Kind::Added, 0, QString(), commandLine};
    return {Kind::Failed, exitCode, QString::fromUtf8(task.readAllStandardError()), commandLine};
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
