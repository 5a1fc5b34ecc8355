#include "EnvFile.h"

#include "agent/SSHAgent.h"
#include "platform/Files.h"

namespace keyhaven::envfile {

EnvFile::EnvFile(const QString &path, bool cshFormat)
    : m_path(platform::expandingTildeInPath(path)), m_csh(cshFormat)
{
}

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

void EnvFile::writeEnvForAgent(const agent::SSHAgent &) {}

void EnvFile::deleteEnv() {}

} // namespace keyhaven::envfile
