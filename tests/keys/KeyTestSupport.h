#pragma once

// Helpers of the tests of the Keys pane, its command line and the keys library: real keys made
// by ssh-keygen, a real ssh-agent, and the keyring's items read straight from the Secret Service.

#include "agent/SSHAgent.h"

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <memory>

namespace keyhaven::test {

struct KeySpec
{
    QString type = QStringLiteral("ed25519"); // ssh-keygen -t
    QString passphrase;                       // empty: none
    QString comment = QStringLiteral("kh-key");
    bool keepPublic = true; // leave the ".pub" file beside it
    bool pem = false;       // the old PEM format, whose encrypted form hides the public key
};

// Makes the key at `path` (its folder too) with ssh-keygen. False when ssh-keygen failed.
bool makeKey(const QString &path, const KeySpec &spec = {});

// The key's fingerprint as `ssh-keygen -l` gives it ("SHA256:..."), empty when it cannot be read.
QString fingerprintOf(const QString &path);

// The comments of the keys that the agent at `socket` holds, sorted; {"<unreachable>"} when it
// cannot be asked.
QStringList agentComments(const QString &socket);

// The secrets of every keyring item of the service "ssh-agent" and this account, sorted.
QByteArrayList storedSecrets(const QString &account);
// Removes every keyring item of the service "ssh-agent".
bool clearKeyring();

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

private:
    std::unique_ptr<agent::SSHAgent> m_agent;
};

// The ssh-agent processes that run on a socket whose path holds `part`.
QList<pid_t> agentsWithSocketLike(const QString &part);

} // namespace keyhaven::test
