#pragma once

// What the desktop tests share: Keyhaven's preferences for a test's own agent, and the agent
// that its environment file names.

#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace keyhaven::test {

// The preferences that the Keyhaven started next reads: the agent's socket and an environment
// file in sh syntax.
inline void configureAgent(const QString &socket, const QString &envFile)
{
    QSettings settings(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/Keyhaven/Keyhaven.conf"),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("SocketPath"), socket);
    settings.setValue(QStringLiteral("EnvFile"), envFile);
    settings.setValue(QStringLiteral("EnvShell"), QStringLiteral("sh"));
    settings.sync();
}

// The agent's process id as the sh-syntax environment file gives it; nothing while there is no
// such file. Keyhaven writes the file whole (atomically) once the agent runs.
inline std::optional<pid_t> agentNamedIn(const QString &envFile)
{
    QFile file(envFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    static const QRegularExpression pidLine(QStringLiteral("^SSH_AGENT_PID=(\\d+);"),
                                            QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pidLine.match(QString::fromUtf8(file.readAll()));
    if (!match.hasMatch())
        return std::nullopt;
    return static_cast<pid_t>(match.captured(1).toInt());
}

} // namespace keyhaven::test
