#pragma once

#include <QByteArray>
#include <QString>

namespace keyhaven::agent {
class SSHAgent;
}

namespace keyhaven::envfile {

// The file that login shells source to reach the agent, in sh or csh syntax.
class EnvFile
{
public:
    // `path` is tilde-expanded once, here. Nothing is written yet.
    EnvFile(const QString &path, bool cshFormat);

    // Writes the file for a valid agent; deletes it for none or an agent that is not valid.
    void updateForAgent(const agent::SSHAgent *agent);
    // Deletes the file. A directory at the path is never removed.
    void clear();

    const QString &path() const { return m_path; }
    bool isCshFormat() const { return m_csh; }

private:
    // The file's text for the agent, in the writer's syntax.
    QByteArray contentsForAgent(const agent::SSHAgent &agent) const;
    void writeEnvForAgent(const agent::SSHAgent &agent);
    void deleteEnv();

    QString m_path;
    bool m_csh;
};

} // namespace keyhaven::envfile
