#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <optional>

namespace keyhaven::keys {

inline const QString KeygenProgram = QStringLiteral("/usr/bin/ssh-keygen");

// How long ssh-keygen and ssh-add may take for a listing or a removal.
inline constexpr std::chrono::milliseconds ToolTimeLimit{10000};

// What one run of an OpenSSH tool gave.
struct ToolRun
{
    bool finished = false; // it ran and exited (with any status) within its limit
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
    QString failure; // why it did not finish: not started, over its limit, a quit
};

// Runs `program` without a terminal, with nothing on its standard input and `environment` as its
// whole environment, for at most `limit`. Blocks; may run on any thread.
ToolRun runTool(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment,
                std::chrono::milliseconds limit = ToolTimeLimit);

// The environment of a tool that talks to the agent at `socket`: that one variable alone.
QProcessEnvironment agentEnvironment(const QString &socket);

// What `ssh-keygen -l` tells of a key.
struct KeyFingerprint
{
    int bits = 0;
    QString fingerprint; // "SHA256:..."
    QString comment;
    QString type; // "ED25519", "RSA", ...
};

// The facts of the key at `path`, read from its ".pub" file when there is one, else from the key
// file (which tells no comment while it is encrypted). None when neither can be read.
std::optional<KeyFingerprint> fingerprintOfKey(const QString &path);

// Parses one line of `ssh-keygen -l` or `ssh-add -l`: "256 SHA256:... comment (ED25519)".
std::optional<KeyFingerprint> parseFingerprintLine(const QString &line);

// The fingerprints of the keys that the agent at `socket` holds; none when the agent cannot be
// asked.
std::optional<QStringList> agentFingerprints(const QString &socket);

// A short-lived ssh-agent of our own, to check a passphrase against when Keyhaven runs none: in
// the foreground, on a socket in a folder that only we can enter, and stopped (its folder
// removed) when the object goes. It ends too should its starter end first.
class PrivateAgent
{
public:
    PrivateAgent();
    ~PrivateAgent();
    PrivateAgent(const PrivateAgent &) = delete;
    PrivateAgent &operator=(const PrivateAgent &) = delete;

    // Starts it and waits until it listens. None on success, else why not.
    std::optional<QString> start();
    QString socket() const;

private:
    QTemporaryDir m_folder;
    QProcess m_process;
};

} // namespace keyhaven::keys
