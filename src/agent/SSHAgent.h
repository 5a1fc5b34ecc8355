#pragma once

#include "KeyLimits.h"
#include "platform/ErrorDelegate.h"
#include "posix/ProcessHandle.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QProcess;

namespace keyhaven::agent {

// Receives the agent's failure messages, one call per message, on a later pass of the main loop.
class AgentErrorReceiver
{
public:
    virtual ~AgentErrorReceiver() = default;
    virtual void dispatchAgentError(const QString &message) = 0;
};

inline const QString AgentProgram = QStringLiteral("/usr/bin/ssh-agent");
inline const QString AddProgram = QStringLiteral("/usr/bin/ssh-add");

// How long each child may take: the agent program to print its variables and exit, ssh-add to
// add one key (a key file with many KDF rounds takes seconds), and the agent to end once it has
// been signalled. A child over its limit is killed and reported.
inline constexpr std::chrono::milliseconds LaunchTimeLimit{10000};
inline constexpr std::chrono::milliseconds AddTimeLimit{30000};
inline constexpr std::chrono::milliseconds StopTimeLimit{1000};

// How one run of ssh-add for one key ended.
struct AddOutcome
{
    enum class Kind {
        Added,          // ssh-add exited with status 0
        NotRegularFile, // the path names a folder, a named pipe, a device: nothing was run
        CannotRun,      // the program could not be started
        TimedOut,       // it ran over its time limit and was stopped
        Interrupted,    // a termination signal (or the interruption) came first; it was stopped
        Failed,         // it exited with another status, or was ended by a signal
    };
    Kind kind = Kind::Failed;
    int exitCode = 0;
    // Failed: what ssh-add wrote on its standard error. CannotRun: why it could not start.
    QString errorText;
    // The program and its argument, as a message names them.
    QString commandLine;

    // ssh-add said that the passphrase was wrong.
    bool isBadPassphrase() const;
};

// A key to add: its file, and its passphrase.
struct KeyToAdd
{
    QString keyPath;
    QString password;
    QStringList options; // ssh-add's options before the key path (KeyLimits::addOptions())
};

// How one key of addKeys fared.
struct KeyAddResult
{
    bool tried = false; // false: a quit (or the interruption) came before its turn
    bool added = false;
    // The message that was dispatched for it; none when it was added, or not tried.
    std::optional<QString> failure;
};

// One ssh-agent of the login session: launched once, its socket path and process id read from
// its output, keys added with ssh-add, stopped with SIGTERM.
class SSHAgent
{
public:
    explicit SSHAgent(std::optional<QString> socketName = std::nullopt,
                      platform::ErrorDelegate *delegate = nullptr);
    ~SSHAgent();
    SSHAgent(const SSHAgent &) = delete;
    SSHAgent &operator=(const SSHAgent &) = delete;

    // Starts the agent program and reads its output. False after a message has gone to the
    // delegate; the object is then not valid.
    bool launch();
    // Asks the agent to end (SIGTERM). Does not wait; changes no field.
    void shutdown();
    // After shutdown(): waits for at most `limit` for the agent to end, and removes the socket
    // that it served if it ended without removing it (killed before it could). An agent still
    // there after the limit is killed and reported; a termination signal that arrives meanwhile
    // has it killed at once, without a report. True once the agent has ended.
    bool waitUntilEnded(std::chrono::milliseconds limit);

    bool isValid() const;
    std::optional<QString> authSocket() const { return m_authSocket; }
    qint32 agentPID() const { return m_agentPID; }
    // The launched agent, reached through a pidfd taken when its id was read.
    const posix::ProcessHandle &agentProcess() const { return m_agentProcess; }

    // Adds one key with ssh-add, its passphrase written to the program's standard input; with
    // limits, ssh-add gets their options before the key path.
    bool addKey(const QString &keyPath, const QString &password, const KeyLimits &limits = {});
    // The message of the last addKey that failed with one, or none when the last one added its
    // key (or said nothing: the agent not valid, a quit).
    const std::optional<QString> &lastAddFailure() const { return m_lastAddFailure; }
    // Adds the keys as addKey adds each one, several at once (see loadKeys), and into the agent
    // in the order of the list; the message of each key that failed goes to the delegate, in
    // that order. A quit (a termination signal) or the interruption ends it early. Nothing is
    // tried when the agent is not valid.
    std::vector<KeyAddResult> addKeys(const QList<KeyToAdd> &keys);

    // One run of `program` (ssh-add) for one key as addKey runs it, against the agent that
    // `environment` names (its only variable): the key path as the one argument, made a plain
    // path where it reads as an option, after `options`; a path that names no regular file
    // refused; no terminal and no other descriptor of ours; the passphrase and two line feeds on
    // standard input, from memory that is wiped; stopped after `limit`, or at once by a
    // termination signal. Dispatches no message, touches no object, and may run on any thread.
    // `interruption` turning true stops the run as a termination signal does.
    static AddOutcome runAddProgram(const QString &program, const QProcessEnvironment &environment,
                                    const QString &keyPath, const QString &password,
                                    std::chrono::milliseconds limit,
                                    const std::atomic_bool *interruption = nullptr,
                                    const QStringList &options = {});
    // The message for an outcome of runAddProgram, as addKey reports it; none for a key that was
    // added and for a run that a quit cut short.
    static std::optional<QString> messageForAddOutcome(const QString &keyPath,
                                                       const AddOutcome &outcome,
                                                       std::chrono::milliseconds limit);

    QString description() const;

    // The programs run; tests point these at stand-ins to produce faults on demand.
    void setAgentProgram(const QString &path) { m_agentProgram = path; }
    void setAddProgram(const QString &path) { m_addProgram = path; }
    void setLaunchTimeLimit(std::chrono::milliseconds limit) { m_launchTimeLimit = limit; }
    void setAddTimeLimit(std::chrono::milliseconds limit) { m_addTimeLimit = limit; }
    // How many ssh-add addKeys runs at once (one per core unless set).
    void setAddConcurrency(int concurrency) { m_addConcurrency = concurrency; }
    // Runs in the agent program's process once it exists, before the program starts: only what is
    // safe between fork and exec.
    void setProgramSetup(std::function<void()> setup) { m_programSetup = std::move(setup); }
    // A flag that, once true, stops the key being added (ssh-add is killed, nothing reported);
    // none: only a termination signal does. Not owned.
    void setInterruption(const std::atomic_bool *flag) { m_interruption = flag; }
    // The program the agent runs to ask the user before a use of a key that must be confirmed
    // (SSH_ASKPASS); none: the agent's own default. Set before launch().
    void setAskPassProgram(const std::optional<QString> &path) { m_askPassProgram = path; }

private:
    bool launchAgentTask();
    bool analyzeAgentOutput(const QString &output);
    bool runAddForKey(const QString &keyPath, const QString &password, const KeyLimits &limits);
    const QProcessEnvironment &agentEnvironment();
    static QString commandLineForTask(const QProcess &task);
    // A program's output as quoted in a message: the first few kilobytes of it, so that a runaway
    // program cannot fill the user's screen with an alert.
    static QString quotedOutput(const QString &output);
    void dispatchError(const QString &message) const;
    void resetAgentState();
    void removeLeftoverSocket() const;
    // "1 second", "10 seconds", "200 milliseconds".
    static QString durationText(std::chrono::milliseconds duration);

    std::optional<QString> m_reqSock;
    std::optional<QString> m_authSocket;
    qint32 m_agentPID = -1;
    std::optional<QProcessEnvironment> m_agentEnv;
    platform::ErrorDelegate *m_delegate = nullptr; // not owned
    posix::ProcessHandle m_agentProcess;
    QString m_agentProgram = AgentProgram;
    QString m_addProgram = AddProgram;
    std::chrono::milliseconds m_launchTimeLimit = LaunchTimeLimit;
    std::chrono::milliseconds m_addTimeLimit = AddTimeLimit;
    int m_addConcurrency = 0; // 0: one per core
    std::optional<QString> m_lastAddFailure;
    std::function<void()> m_programSetup;
    const std::atomic_bool *m_interruption = nullptr; // not owned
    std::optional<QString> m_askPassProgram;
};

// A key path as the one argument of an OpenSSH tool. The path may come from the keyring, where any
// program of the session can put an item: one that reads as an option ("-D" deletes every key of
// the agent) is made a plain relative path.
QString keyPathArgument(const QString &path);

} // namespace keyhaven::agent
