#include "EnvFile.h"

#include "agent/SSHAgent.h"
#include "platform/Files.h"
#include "platform/Log.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace keyhaven::envfile {

namespace {

const char *const CshFormat = "setenv SSH_AUTH_SOCK %1;\nsetenv SSH_AGENT_PID %2\n";
const char *const ShFormat =
    "SSH_AUTH_SOCK=%1; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=%2; export SSH_AGENT_PID\n";

// Characters at which one of the shells that read the file (sh, bash, dash, zsh; csh, tcsh; fish,
// which reads the csh form) would split the value or expand it. Others, the path separator and
// letters of any alphabet among them, are written as they are.
bool needsQuoting(const QString &value)
{
    // tcsh takes "=N" at the start of a word for an entry of its directory stack; fish refuses a
    // "}" that closes no brace.
    if (value.startsWith(QLatin1Char('=')))
        return true;
    static const QLatin1StringView special(" !\"#$&'()*;<>?[\\`{|}~");
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || special.contains(c))
            return true;
    }
    return false;
}

// The value in single quotes, where sh expands nothing; a quote closes them, is escaped and opens
// them again.
QString quotedForSh(const QString &value)
{
    QString quoted = value;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// In csh single quotes still leave "!" to history substitution and end at a line feed; fish, in
// its own, takes a backslash as an escape. So a quote, a backslash and "!" are each written
// escaped between two quoted runs, the same for both shells, and a line feed as csh has it.
QString quotedForCsh(const QString &value)
{
    QString quoted(QLatin1Char('\''));
    for (const QChar c : value) {
        if (c == QLatin1Char('\'') || c == QLatin1Char('\\') || c == QLatin1Char('!'))
            quoted += QStringLiteral("'\\") + c + QLatin1Char('\'');
        else if (c == QLatin1Char('\n'))
            quoted += QStringLiteral("\\\n");
        else
            quoted += c;
    }
    return quoted + QLatin1Char('\'');
}

// Replaces the file at `path` whole: the contents go into a new file beside it, which is then
// renamed onto the path, so that a reader finds either the old file or the complete new one.
// The new file is created under a fresh random name that nobody else can have prepared, and the
// rename replaces whatever entry stands at the path without following it. The new file is
// readable by its owner only. Gives the reason when the file could not be replaced.
std::optional<QString> replaceFileAtomically(const QString &path, const QByteArray &contents)
{
    // A short name of its own, not the file's name with a suffix: a name near the file-name limit
    // (255 bytes) plus the suffix would be too long for the folder, and nothing would be written.
    QTemporaryFile file(QFileInfo(path).dir().filePath(QStringLiteral(".keyhaven-env.XXXXXX")));
    if (!file.open())
        return file.errorString();
    if (file.write(contents) != contents.size() || !file.flush())
        return file.errorString();
    if (::fsync(file.handle()) != 0)
        return QString::fromLocal8Bit(strerror(errno));
    const QByteArray from = QFile::encodeName(file.fileName());
    const QByteArray to = QFile::encodeName(path);
    if (std::rename(from.constData(), to.constData()) != 0)
        return QString::fromLocal8Bit(strerror(errno)); // the temporary file goes with `file`
    file.setAutoRemove(false);
    return std::nullopt;
}

} // namespace

EnvFile::EnvFile(const QString &path, bool cshFormat)
    : m_path(platform::expandingTildeInPath(path)), m_csh(cshFormat)
{}

void EnvFile::updateForAgent(const agent::SSHAgent *agent)
{
    if (agent != nullptr && agent->isValid())
        writeEnvForAgent(*agent);
    else
        deleteEnv();
}

void EnvFile::clear()
{
    deleteEnv();
}

QByteArray EnvFile::contentsForAgent(const agent::SSHAgent &agent) const
{
    // A path that its shell would split or expand is quoted; any other is written as it is.
    QString socket = agent.authSocket().value_or(QString());
    if (needsQuoting(socket))
        socket = m_csh ? quotedForCsh(socket) : quotedForSh(socket);
    // One pass over the format: a "%" in the socket path is never taken for a placeholder.
    const QString text = QString::fromLatin1(m_csh ? CshFormat : ShFormat)
                             .arg(socket, QString::number(agent.agentPID()));
    // The socket path in the file's bytes is the path as the file system names it.
    return QFile::encodeName(text);
}

void EnvFile::writeEnvForAgent(const agent::SSHAgent &agent)
{
    // A file that cannot be written leaves the old one as it was. No alert: the agent runs all
    // the same; the log says why the shells will not find it.
    if (const std::optional<QString> reason =
            replaceFileAtomically(m_path, contentsForAgent(agent)))
        platform::logWarning(
            QStringLiteral("Cannot write the environment file \"%1\": %2")
                .arg(platform::escapedForLog(m_path), platform::escapedForLog(*reason)));
}

void EnvFile::deleteEnv()
{
    if (platform::fileKindAtPath(m_path) == platform::FileKind::Other)
        platform::removeFileAtPath(m_path);
}

} // namespace keyhaven::envfile
