#pragma once

// Helpers of the tests of the Keys pane, its command line and the keys library: real keys made
// by ssh-keygen, the keyring's items read straight from the Secret Service (both shared with the
// other tests), and a real ssh-agent of the test's own.

#include "agent/SSHAgent.h"
#include "support/Keyring.h"
#include "support/SshKeys.h"

#include <QString>

#include <memory>

namespace keyhaven::test {

// A real ssh-agent on `socket`, stopped (and waited for) when the object goes.
class TestAgent
{
public:
    explicit TestAgent(const QString &socket);
    ~TestAgent();
    TestAgent(const TestAgent &) = delete;
    TestAgent &operator=(const TestAgent &) = delete;

    bool isRunning() const { return m_agent->isValid(); }
    QString socket() const { return m_agent->authSocket().value_or(QString()); }
    pid_t pid() const { return m_agent->agentPID(); }
    agent::SSHAgent &agent() { return *m_agent; }
    // Takes every key out of the agent (ssh-add -D). True once it has.
    bool removeAllKeys();

private:
    std::unique_ptr<agent::SSHAgent> m_agent;
};

} // namespace keyhaven::test
