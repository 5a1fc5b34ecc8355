#pragma once

#include "agent/KeyLimits.h"
#include "keychain/KeychainStatus.h"

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace keyhaven::keys {

// The keyring service whose items hold SSH key passphrases, as the keychain store reads them.
inline const QString KeyringService = QStringLiteral("ssh-agent");

// What went wrong with the keyring, in words for the user: the keychain store's own message
// where it has words, else words of ours, never a bare status number.
QString keyringProblem(keychain::KeychainStatus status);

// What Keyhaven knows of one key.
struct KeyFacts
{
    QString path;
    // From the key's ".pub" file or the key file; empty (0) when it cannot be read.
    QString type;
    int bits = 0;
    QString comment;
    QString fingerprint;
    bool passphraseStored = false; // the keyring has an item for it
    // Whether the running agent holds it; none when no agent runs, the agent does not answer
    // (agentNotAnswering) or the key's fingerprint is not known.
    std::optional<bool> inAgent;
    QString lastError;       // of the last attempt to load it; empty: none
    agent::KeyLimits limits; // as the preferences hold them
    // The certificate beside the key ("PATH-cert.pub"), which ssh-add loads with it: its
    // validity as ssh-keygen words it ("from 2026-01-01T00:00:00 to 2027-01-01T00:00:00",
    // "forever"); none without one.
    std::optional<QString> certificate;
    // An agent runs but does not answer (stopped): nobody can tell what it holds.
    bool agentNotAnswering = false;
};

// The validity of the certificate in the file, as `ssh-keygen -L` gives it; none when the file
// is not a certificate that ssh-keygen reads.
std::optional<QString> certificateValidity(const QString &certificatePath);

// Collects the keys that Keyhaven knows: every account of the keyring's items of the service,
// and the private keys in ~/.ssh (a file whose first line is a private-key header, or that has a
// ".pub" file beside it), each with its facts.
class KeyInventory
{
public:
    struct Result
    {
        QList<KeyFacts> keys; // by path
        // The message of the keyring's failure; its keys are then missing from the list.
        std::optional<QString> keyringError;
    };

    // `agentSocket`: the running agent, if any; `loadErrors`: the last error of each key path.
    KeyInventory(QString sshFolder, std::optional<QString> agentSocket,
                 QMap<QString, QString> loadErrors);

    // The user's ~/.ssh.
    static QString userSshFolder();

    // The limits of each key path, as the preferences hold them.
    void setKeyLimits(QMap<QString, agent::KeyLimits> limits) { m_limits = std::move(limits); }
    // The agent runs but answers nobody: it is not asked (the question would wait for its
    // time limit), and each key says so.
    void setAgentNotAnswering(bool notAnswering) { m_agentNotAnswering = notAnswering; }

    // Asks the keyring, the key files (ssh-keygen) and the agent (ssh-add). Blocks while they
    // answer; may run on any thread.
    Result collect() const;

    // The private keys in the folder, by path.
    QStringList privateKeysInFolder() const;

    // The list as `keyhaven --list-keys` prints it: one line a key, its fields separated by tabs.
    static QString format(const QList<KeyFacts> &keys);

private:
    QString m_sshFolder;
    std::optional<QString> m_agentSocket;
    QMap<QString, QString> m_loadErrors;
    QMap<QString, agent::KeyLimits> m_limits;
    bool m_agentNotAnswering = false;
};

} // namespace keyhaven::keys
