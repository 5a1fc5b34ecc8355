// Key loading: one run of ssh-add per key, its passphrase written to the program's standard input.

#include "SSHAgent.h"

#include "platform/ChildWait.h"
#include "platform/Files.h"

#include <QProcess>

#include <string.h> // explicit_bzero
#include <unistd.h>

namespace keyhaven::agent {

namespace {

const QString BadPassphrase = QStringLiteral("Bad passphrase");
const QString IncorrectPassphrase =
    QStringLiteral("Incorrect passphrase for key. Check password entered in Keychain.");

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

bool SSHAgent::addKey(const QString &keyPath, const QString &password)
{
    return runAddForKey(keyPath, password);
}

bool SSHAgent::runAddForKey(const QString &keyPath, const QString &password)
{
    if (!isValid())
        return false;

    if (!m_agentEnv) {
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("SSH_AUTH_SOCK"), *m_authSocket);
        m_agentEnv = environment;
    }

    // The path comes from the keyring, where any program of the session can put an item: one
    // that reads as an option ("-D" deletes every key of the agent) is made a plain relative path.
    const QString argument =
        keyPath.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + keyPath : keyPath;
    // ssh-add reads whatever the path names: a named pipe or a device would keep it reading. A
    // path with nothing at it is left to ssh-add, which says so in its own words.
    if (platform::isNonRegularFileAtPath(argument)) {
        dispatchError(QStringLiteral("Attempt to add key \"%1\" refused: it is not a regular file.")
                          .arg(keyPath));
        return false;
    }

    QProcess task;
    task.setProgram(m_addProgram);
    task.setArguments({argument});
    // Exactly one variable: no DISPLAY or SSH_ASKPASS to send ssh-add to a dialog, nothing of the
    // application's own environment.
    task.setProcessEnvironment(*m_agentEnv);
    task.setStandardOutputFile(QProcess::nullDevice());
    // No controlling terminal: started from a terminal, ssh-add would otherwise ask for the
    // passphrase there (through /dev/tty) and wait for someone to type it.
    task.setChildProcessModifier([] { ::setsid(); });

    // The passphrase in the system's default encoding for byte strings (UTF-8 here) and two line
    // feeds: one ends the passphrase, the other answers ssh-add's second try after a wrong one
    // with an empty line, which makes it give up.
    WipedBytes input(password.toUtf8().append("\n\n"));

    task.start(QIODevice::ReadWrite);
    if (!task.waitForStarted(-1)) {
        dispatchError(QStringLiteral("Unable to run \"%1\": %2.")
                          .arg(commandLineForTask(task), task.errorString()));
        return false;
    }
    // Qt copies the bytes into its write buffer and writes them while it waits below. A child
    // that has already gone (a missing key file) makes that write fail with EPIPE: QProcess
    // ignores SIGPIPE for its writes, so the application lives on and the child is judged by its
    // exit status.
    task.write(input.bytes().constData(), input.bytes().size());
    task.closeWriteChannel();
    switch (platform::waitForChild(task, m_addTimeLimit)) {
    case platform::WaitOutcome::Finished:
        break;
    case platform::WaitOutcome::TimedOut:
        dispatchError(QStringLiteral("Attempt to add key \"%1\" using ssh-add failed: it did not "
                                     "finish within %2 and was stopped.")
                          .arg(keyPath, durationText(m_addTimeLimit)));
        return false;
    case platform::WaitOutcome::Interrupted:
        // The application is quitting: ssh-add was stopped, and there is no one to tell.
        return false;
    }

    const int exitCode = task.exitCode();
    if (task.exitStatus() == QProcess::NormalExit && exitCode == 0)
        return true;

    QString errorText = QString::fromUtf8(task.readAllStandardError());
    if (errorText.contains(BadPassphrase, Qt::CaseSensitive))
        errorText = IncorrectPassphrase;
    dispatchError(
        QStringLiteral("Attempt to add key \"%1\" using ssh-add failed with exit code %2:\n%3")
            .arg(keyPath, QString::number(exitCode), quotedOutput(errorText)));
    return false;
}

} // namespace keyhaven::agent
