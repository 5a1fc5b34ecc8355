#include "KeyTestSupport.h"

#include <QProcess>

namespace keyhaven::test {

TestAgent::TestAgent(const QString &socket) : m_agent(std::make_unique<agent::SSHAgent>(socket))
{
    m_agent->launch();
}

TestAgent::~TestAgent()
{
    m_agent->shutdown();
    m_agent->waitUntilEnded(std::chrono::seconds(5));
}

bool TestAgent::removeAllKeys()
{
    QProcess removeAll;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("SSH_AUTH_SOCK"), socket());
    removeAll.setProcessEnvironment(environment);
    removeAll.start(QStringLiteral("/usr/bin/ssh-add"), {QStringLiteral("-D")});
    return removeAll.waitForFinished(30000) && removeAll.exitStatus() == QProcess::NormalExit &&
           removeAll.exitCode() == 0;
}

} // namespace keyhaven::test
