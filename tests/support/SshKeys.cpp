/*
 * Runs ssh-keygen and ssh-add as child processes to make key pairs, read fingerprints and list an
 * agent's keys. makeKey strips graphical askers from the environment and detaches the child from
 * its terminal, so that the passphrase is read from standard input. The other two functions parse
 * the space-separated lines these tools print.
 */
#include "SshKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

namespace keyhaven::test {

bool makeKey(const QString &path, const KeyOptions &options)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    // ssh-keygen would ask before it replaces a key.
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".pub"));
    QStringList arguments{
        QStringLiteral("-q"), QStringLiteral("-t"), options.type, QStringLiteral("-C"),
        options.comment,      QStringLiteral("-f"), path};
    // RSA keys get 2048 bits; the other types keep ssh-keygen's default size.
    if (options.type == QLatin1String("rsa"))
        arguments << QStringLiteral("-b") << QStringLiteral("2048");
    if (options.pem)
        arguments << QStringLiteral("-m") << QStringLiteral("PEM");
    if (options.rounds > 0)
        arguments << QStringLiteral("-a") << QString::number(options.rounds);
    QProcess keygen;
    // Without a terminal and without a display to ask on, ssh-keygen reads the passphrase, and
    // its repetition, from its input.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE"})
        environment.remove(QString::fromLatin1(name));
    keygen.setProcessEnvironment(environment);
    // setsid in the child drops its controlling terminal, which leaves standard input as the only
    // place to read the passphrase from.
    keygen.setChildProcessModifier([] { ::setsid(); });
    keygen.start(QStringLiteral("/usr/bin/ssh-keygen"), arguments);
    if (!keygen.waitForStarted())
        return false;
    const QByteArray line = options.passphrase.toUtf8() + '\n';
    // The passphrase is written twice, as answer and confirmation; an empty passphrase becomes two
    // bare newlines, which means none.
    keygen.write(line + line);
    keygen.closeWriteChannel();
    if (!keygen.waitForFinished(60000) || keygen.exitStatus() != QProcess::NormalExit ||
        keygen.exitCode() != 0)
        return false;
    // With keepPublic false, the .pub file must be removed, and a failed removal counts as
    // failure.
    return options.keepPublic || QFile::remove(path + QStringLiteral(".pub"));
}

QString fingerprintOf(const QString &path)
{
    QProcess keygen;
    // Input comes from the null device, so a prompt for input ends at once instead of waiting.
    keygen.setStandardInputFile(QProcess::nullDevice());
    keygen.start(QStringLiteral("/usr/bin/ssh-keygen"),
                 {QStringLiteral("-l"), QStringLiteral("-f"), path});
    if (!keygen.waitForFinished(30000) || keygen.exitStatus() != QProcess::NormalExit ||
        keygen.exitCode() != 0)
        return QString();
    // "256 SHA256:... comment (ED25519)"
    return QString::fromUtf8(keygen.readAllStandardOutput()).section(QLatin1Char(' '), 1, 1);
}

QStringList agentKeyComments(const QString &socket)
{
    QProcess list;
    // An environment holding only SSH_AUTH_SOCK, so that no other agent of the caller's
    // environment is reached.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("SSH_AUTH_SOCK"), socket);
    list.setProcessEnvironment(environment);
    list.start(QStringLiteral("/usr/bin/ssh-add"), {QStringLiteral("-l")});
    // Exit status 1: reached, and it holds no keys.
    if (!list.waitForFinished(30000) || list.exitStatus() != QProcess::NormalExit ||
        list.exitCode() > 1)
        return {QStringLiteral("<not reached>")};
    // Exit code 1 means the agent was reached but holds no keys; higher codes were handled above.
    if (list.exitCode() == 1)
        return {};
    // "256 SHA256:... comment (ED25519)"; the comment may hold blanks.
    QStringList comments;
    const QString output = QString::fromUtf8(list.readAllStandardOutput());
    for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char(' '));
        // The fields are bits, fingerprint, the comment's words and "(TYPE)". For example, "256
        // SHA256:x my key (ED25519)" gives 5 fields, and mid(2, 2) joins "my key".
        if (fields.size() >= 4)
            comments << fields.mid(2, fields.size() - 3).join(QLatin1Char(' '));
    }
    comments.sort();
    return comments;
}

} // namespace keyhaven::test
