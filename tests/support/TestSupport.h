#pragma once

#include "platform/Alerts.h"
#include "posix/UniqueFd.h"

#include <QByteArray>
#include <QList>
#include <QString>

class QProcess;

#include <deque>
#include <functional>
#include <optional>
#include <sys/types.h>

namespace keyhaven::test {

// Runs the event loop, as the application's top-level loop would, until no deferred call is
// held any more. False when calls were still held after `timeoutMs`.
bool runDeferredCalls(int timeoutMs = 10000);

// Pumps events until `condition` holds, for at most `timeoutMs` of real time.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 20000);

// One process, as /proc/<pid>/stat tells it.
struct ProcessInfo
{
    pid_t pid = -1;
    pid_t parent = -1;
    QByteArray command; // the short name, as /proc/<pid>/comm has it
    char state = '?';   // 'Z' for a zombie
    bool hasEnded() const { return state == 'Z' || state == 'X'; }
};

// The process, or nothing when it does not exist.
std::optional<ProcessInfo> processInfo(pid_t pid);
// Every process of the machine.
QList<ProcessInfo> allProcesses();

// True while the process exists and has not ended (a zombie counts as ended).
bool processIsAlive(pid_t pid);

// The live processes named `command` that were started in this test's session: they carry its
// home (KEYHAVEN_TEST_HOME) in their environment. Other sessions may run on the machine at the
// same time.
QList<pid_t> sessionProcesses(const QByteArray &command);
// The processes whose parent is `parent`, those named `command` only when one is given.
QList<pid_t> childrenOf(pid_t parent, const QByteArray &command = {});

// A pidfd of the process: it polls readable once the process has ended. Not valid when there is
// no such process.
posix::UniqueFd openPidfd(pid_t pid);
// Waits at most `timeoutMs` (0: only looks) until the process behind `pidfd` has ended.
bool waitForEnd(int pidfd, int timeoutMs);

// The ssh-agent daemons that serve `socket`, found by their command line. The program that
// Keyhaven runs has the same command line until it has forked the daemon and exited: it is left
// out.
QList<pid_t> agentsServing(const QString &socket);

// Binds a socket at the path and closes it: a socket file that nobody listens on, as an agent
// that died leaves it. False when the path is too long for a socket address.
bool makeStaleSocket(const QString &path);
// Whether anything accepts a connection on the socket at the path (through a link).
bool acceptsConnections(const QString &path);

// Whether this test runs in a pid namespace of its own (tests/fixture/own-pid-namespace.sh).
bool inOwnPidNamespace();
// Starts `process` so that it gets the process id `wanted`, by setting the id after which the
// kernel hands out the next (ns_last_pid). Only in a pid namespace of the test's own, where
// nothing else takes ids: false elsewhere, and when it could not be arranged.
bool startWithPid(QProcess &process, pid_t wanted);

// Sends `signal` to the one process `pid`. An id that names no single process (0 is the caller's
// group, -1 every process it may signal, as QProcess::processId() gives 0 once the process has
// ended) is refused: false, nothing sent.
bool signalProcess(qint64 pid, int signal);

// Answers alerts from a script, in order, and keeps every alert it was shown.
class ScriptedAlertPresenter : public platform::AlertPresenter
{
public:
    // An answer of the script; any code, also one no button gives.
    void answerNext(platform::AlertAnswer answer) { m_answers.push_back(answer); }
    void answerNext(int code) { answerNext(static_cast<platform::AlertAnswer>(code)); }
    platform::AlertAnswer runModalAlert(const platform::AlertText &alert) override;

    QList<platform::AlertText> shown;
    // Called while each alert is "up", before it answers.
    std::function<void(const platform::AlertText &)> whileShown;
    // The most alerts that were up at the same time.
    int maxUp = 0;

private:
    std::deque<platform::AlertAnswer> m_answers;
    int m_up = 0;
};

} // namespace keyhaven::test
