#include "SshKeys.h"

#include <QProcess>

#include <unistd.h>

namespace keyhaven::test {

bool makeKey(const QString &path, const QString &type, const QString &passphrase,
             const QString &comment)
{
    QStringList arguments{QStringLiteral("-q"),
                          QStringLiteral("-t"),
                          type,
                          QStringLiteral("-C"),
                          comment,
                          QStringLiteral("-f"),
                          path};
    if (type == QLatin1String("rsa"))
        arguments << QStringLiteral("-b") << QStringLiteral("2048");
    QProcess keygen;
    // Without a terminal, ssh-keygen reads the passphrase, and its repetition, from its input.
    keygen.setChildProcessModifier([] { ::setsid(); });
    keygen.start(QStringLiteral("/usr/bin/ssh-keygen"), arguments);
    if (!keygen.waitForStarted())
        return false;
    const QByteArray line = passphrase.toUtf8() + '\n';
    keygen.write(line + line);
    keygen.closeWriteChannel();
    return keygen.waitForFinished(60000) && keygen.exitStatus() == QProcess::NormalExit &&
           keygen.exitCode() == 0;
}

QStringList agentKeyComments(const QString &socket)
{
    QProcess list;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("SSH_AUTH_SOCK"), socket);
    list.setProcessEnvironment(environment);
    list.start(QStringLiteral("/usr/bin/ssh-add"), {QStringLiteral("-l")});
    // Exit status 1: reached, and it holds no keys.
    if (!list.waitForFinished(30000) || list.exitStatus() != QProcess::NormalExit ||
        list.exitCode() > 1)
        return {QStringLiteral("<not reached>")};
    if (list.exitCode() == 1)
        return {};
    // "256 SHA256:... comment (ED25519)"; the comment may hold blanks.
    QStringList comments;
    const QString output = QString::fromUtf8(list.readAllStandardOutput());
    for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char(' '));
        if (fields.size() >= 4)
            comments << fields.mid(2, fields.size() - 3).join(QLatin1Char(' '));
    }
    comments.sort();
    return comments;
}

} // namespace keyhaven::test
