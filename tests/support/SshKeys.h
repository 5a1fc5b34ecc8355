#pragma once

// Real keys for a real agent: made with ssh-keygen, listed with ssh-add.

#include <QString>
#include <QStringList>

namespace keyhaven::test {

// Makes a key pair at `path` (and `path`.pub) with ssh-keygen: `type` as its -t ("ed25519",
// "rsa"), protected by `passphrase` (none when empty), with `comment`. The passphrase goes to
// ssh-keygen's standard input, never on its command line. True once the key is there.
bool makeKey(const QString &path, const QString &type, const QString &passphrase,
             const QString &comment);

// What `ssh-add -l` lists for the agent at `socket`: the comments of its keys, sorted; none for
// an agent without keys; {"<not reached>"} when ssh-add could not list them.
QStringList agentKeyComments(const QString &socket);

} // namespace keyhaven::test
