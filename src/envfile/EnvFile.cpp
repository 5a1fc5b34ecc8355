#include "EnvFile.h"

#include "agent/SSHAgent.h"
#include "platform/Files.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace keyhaven::envfile {

namespace {

const char *const CshFormat = "setenv SSH_AUTH_SOCK %1;\nsetenv SSH_AGENT_PID %2\n";
const char *const ShFormat =
    "SSH_AUTH_SOCK=%1; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=%2; export SSH_AGENT_PID\n";

// Replaces the file at `path` whole: the contents go into a new file beside it, which is then
// renamed onto the path, so that a reader finds either the old file or the complete new one.
// The new file is created under a fresh random name that nobody else can have prepared, and the
// rename replaces whatever entry stands at the path without following it. The new file is
// readable by its owner only.
bool replaceFileAtomically(const QString &path, const QByteArray &contents)
{
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return false;
    if (file.write(contents) != contents.size() || !file.flush() || ::fsync(file.handle()) != 0)
        return false;
    const QByteArray from = QFile::encodeName(file.fileName());
    const QByteArray to = QFile::encodeName(path);
    if (std::rename(from.constData(), to.constData()) != 0)
        return false; // the temporary file goes with `file`
    file.setAutoRemove(false);
    return true;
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
    // One pass over the format: a "%" in the socket path is never taken for a placeholder.
    const QString text =
        QString::fromLatin1(m_csh ? CshFormat : ShFormat)
            .arg(agent.authSocket().value_or(QString()), QString::number(agent.agentPID()));
    // The socket path in the file's bytes is the path as the file system names it.
    return QFile::encodeName(text);
}

void EnvFile::writeEnvForAgent(const agent::SSHAgent &agent)
{
    // A file that cannot be written leaves the old one as it was; nothing is reported.
    replaceFileAtomically(m_path, contentsForAgent(agent));
}

void EnvFile::deleteEnv()
{
    bool isDirectory = false;
    if (platform::fileExistsAtPath(m_path, &isDirectory) && !isDirectory)
        platform::removeFileAtPath(m_path);
}

} // namespace keyhaven::envfile
