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

// Runs `program` without a terminal, with `environment` as its whole environment, for at most
// `limit`. Its standard input is the file descriptor `input` (which stays the caller's), or
// nothing when that is -1. Blocks; may run on any thread.
ToolRun runTool(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment,
                std::chrono::milliseconds limit = ToolTimeLimit, int input = -1);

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

// The facts of the key at `path`, read from its ".pub" file when that is a regular file, else from
// the key file when that is one (which tells no comment while it is encrypted). None when neither
// can be read. ssh-keygen is handed the file that was opened and checked here, never a path: it
// reads nothing else (no ".pub" of its own choosing, no named pipe put there meanwhile).
std::optional<KeyFingerprint> fingerprintOfKey(const QString &path);

// The files that ssh-add reads beside a key file of its own accord: the public key, and a
// certificate and its public key.
QStringList keyCompanionFiles(const QString &path);
// Why ssh-add must not be handed the key file `path`: a file that it would read beside it is there
// but is no regular file (a named pipe, a device, a folder), which would keep ssh-add reading.
// None when each is a regular file or is missing. (The key file itself is the caller's to check.)
std::optional<QString> companionProblem(const QString &path);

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
