#pragma once

// Real keys for a real agent: made with ssh-keygen, read back with ssh-keygen, listed with
// ssh-add.

#include <QString>
#include <QStringList>

namespace keyhaven::test {

struct KeyOptions
{
    QString type = QStringLiteral("ed25519"); // ssh-keygen -t ("ed25519", "ecdsa", "rsa")
    QString passphrase;                       // empty: none
    QString comment = QStringLiteral("kh-key");
    bool keepPublic = true; // leave the ".pub" file beside it
    bool pem = false;       // the old PEM format, whose encrypted form hides the public key
    int rounds = 0;         // ssh-keygen -a: rounds of the key derivation (0: its default)
};

// Makes a key pair at `path` (and `path`.pub; its folder too, and in place of a key that is
// there) with ssh-keygen. The passphrase goes to ssh-keygen's standard input, never on its
// command line. True once the key is there.
bool makeKey(const QString &path, const KeyOptions &options = {});

// The key's fingerprint as `ssh-keygen -l` gives it ("SHA256:..."), empty when it cannot be read.
QString fingerprintOf(const QString &path);

// What `ssh-add -l` lists for the agent at `socket`: the comments of its keys, sorted; none for
// an agent without keys; {"<not reached>"} when ssh-add could not list them.
QStringList agentKeyComments(const QString &socket);

} // namespace keyhaven::test
