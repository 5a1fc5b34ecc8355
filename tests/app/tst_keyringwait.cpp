// The application quit by a termination signal while its start would wait on a locked keyring,
// whose unlock prompt nobody answers: a log-out while the keyring asks for its password. The quit
// goes on as usual: Keyhaven stops its agent, removes its environment file and exits 0, at once.

#include "support/Keyring.h"
#include "support/KeyringPrompt.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using keyhaven::test::agentsServing;
using keyhaven::test::HangingPrompter;
using namespace Qt::StringLiterals;

namespace {

// Sends a signal to a process the moment a file of a given name is made in a folder: from a
// thread of its own, which waits on inotify, so that the signal comes while the maker (ssh-agent
// binding its socket) has not finished yet.
class SignalOnCreate
{
public:
    SignalOnCreate(const QString &folder, const QString &name, int signal)
        : m_name(QFile::encodeName(name)), m_signal(signal)
    {
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        if (m_inotify < 0 || m_stop < 0 ||
            ::inotify_add_watch(m_inotify, QFile::encodeName(folder).constData(), IN_CREATE) < 0)
            return;
        m_thread = std::thread([this] { watch(); });
    }
    ~SignalOnCreate()
    {
        if (m_thread.joinable()) {
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        for (int fd : {m_inotify, m_stop}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    SignalOnCreate(const SignalOnCreate &) = delete;
    SignalOnCreate &operator=(const SignalOnCreate &) = delete;

    bool isWatching() const { return m_thread.joinable(); }
    // The process to signal; at once when the file was created before it was known.
    void setTarget(pid_t pid)
    {
        const std::lock_guard lock(m_mutex);
        m_target = pid;
        if (m_seen)
            m_signalled = keyhaven::test::signalProcess(m_target, m_signal);
    }
    bool hasSignalled() const { return m_signalled; }

private:
    void watch()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
                return;
            const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0 && m_name == event->name) {
                    const std::lock_guard lock(m_mutex);
                    m_seen = true;
                    if (m_target > 0)
                        m_signalled = keyhaven::test::signalProcess(m_target, m_signal);
                    return;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    QByteArray m_name;
    int m_signal;
    int m_inotify = -1;
    int m_stop = -1;
    std::mutex m_mutex;
    pid_t m_target = 0;  // under m_mutex
    bool m_seen = false; // under m_mutex
    std::atomic<bool> m_signalled{false};
    std::thread m_thread;
};

enum class Moment { WhilePromptIsUp, DuringLaunch };

} // namespace

Q_DECLARE_METATYPE(Moment)

class TestKeyringWait : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void signalEndsTheStartAndQuits_data();
    void signalEndsTheStartAndQuits();
    void failedLaunchLeavesTheKeyringAlone();

private:
    QTemporaryDir m_dir;
    QString m_socket;
    QString m_envFile;
    std::unique_ptr<HangingPrompter> m_prompter;
    keyhaven::test::OwnedProcesses m_processes;
};

void TestKeyringWait::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A key's passphrase in the keyring, which is then locked: reading it needs the user.
    QVERIFY(
        keyhaven::test::storePassphrase(m_dir.filePath(u"id_ed25519"_s), "in the locked keyring"));
    QVERIFY(keyhaven::test::lockDefaultCollection());
    m_prompter = std::make_unique<HangingPrompter>();
    QVERIFY(m_prompter->isRegistered());
}

void TestKeyringWait::init()
{
    m_socket = m_dir.filePath(u"agent.sock"_s);
    m_envFile = m_dir.filePath(u"agent.env"_s);
    QVERIFY(keyhaven::test::configureAgent(m_socket, m_envFile));
}

void TestKeyringWait::cleanup()
{
    m_processes.clear();
    QVERIFY(keyhaven::test::stopAgentsServing(m_socket));
    QFile::remove(m_socket);
    // The prompt that Keyhaven left up is dismissed, so that the keyring, which shows one unlock
    // prompt at a time, asks the next test's at once.
    m_prompter->setRefusing(true);
    m_prompter->setRefusing(false);
}

void TestKeyringWait::signalEndsTheStartAndQuits_data()
{
    QTest::addColumn<Moment>("moment");
    QTest::newRow("while the unlock prompt is up") << Moment::WhilePromptIsUp;
    // Between the launch of the agent and the keyring search: the search is not begun.
    QTest::newRow("during the agent's launch") << Moment::DuringLaunch;
}

void TestKeyringWait::signalEndsTheStartAndQuits()
{
    QFETCH(Moment, moment);
    const int promptsBefore = m_prompter->promptsBegun();
    std::optional<SignalOnCreate> onSocket;
    if (moment == Moment::DuringLaunch) {
        onSocket.emplace(m_dir.path(), QFileInfo(m_socket).fileName(), SIGTERM);
        QVERIFY(onSocket->isWatching());
    }

    QProcess *keyhaven = m_processes.make();
    keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    keyhaven->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keyhaven->start();
    QVERIFY(keyhaven->waitForStarted());
    const auto pid = static_cast<pid_t>(keyhaven->processId());

    if (moment == Moment::WhilePromptIsUp) {
        // Keyhaven's start waits on the prompt, with its agent running.
        QVERIFY(
            keyhaven::test::waitUntil([&] { return m_prompter->promptsBegun() > promptsBefore; }));
        QCOMPARE(agentsServing(m_socket).size(), 1);
        QVERIFY(keyhaven::test::signalProcess(pid, SIGTERM));
    } else {
        onSocket->setTarget(pid);
        QVERIFY(keyhaven::test::waitUntil([&] { return onSocket->hasSignalled(); }));
    }

    // A bound, not a measure: the quit does not wait for the user.
    QVERIFY2(keyhaven->state() == QProcess::NotRunning || keyhaven->waitForFinished(2000),
             "Keyhaven did not quit within 2 s of the signal");
    QCOMPARE(keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(keyhaven->exitCode(), 0);
    // Its agent was asked to stop before it exited, and the environment file is gone.
    QVERIFY(keyhaven::test::waitUntil([&] { return agentsServing(m_socket).isEmpty(); }));
    QVERIFY(!QFileInfo::exists(m_envFile));
    // (An agent stopped the moment it has forked may end before it has set up its own clean-up,
    // and leave its socket behind: only the agent that had long been running is asked for it.)
    if (moment == Moment::WhilePromptIsUp)
        QVERIFY(keyhaven::test::waitUntil([&] { return !QFileInfo::exists(m_socket); }));
    // The one prompt was the search's, after the launch; nothing read the keyring with a prompt
    // before it, and a quit during the launch leaves the keyring alone.
    QCOMPARE(m_prompter->promptsBegun() - promptsBefore, moment == Moment::WhilePromptIsUp ? 1 : 0);
}

void TestKeyringWait::failedLaunchLeavesTheKeyringAlone()
{
    // ssh-agent cannot bind a socket in a folder that does not exist: the launch fails.
    QVERIFY(keyhaven::test::configureAgent(m_dir.filePath(u"missing/agent.sock"_s), m_envFile));
    const int promptsBefore = m_prompter->promptsBegun();

    QProcess *keyhaven = m_processes.make();
    keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    keyhaven->start();
    QVERIFY(keyhaven->waitForStarted());
    // Without a display, the agent's alert goes to the log.
    QByteArray log;
    QVERIFY(keyhaven::test::waitUntil([&] {
        log += keyhaven->readAllStandardError();
        return log.contains("Alert, with no display to show it: Problem Initializing ssh-agent");
    }));
    QVERIFY(keyhaven::test::signalProcess(keyhaven->processId(), SIGTERM));
    QVERIFY(keyhaven->waitForFinished(20000));
    log += keyhaven->readAllStandardError();
    QCOMPARE(keyhaven->exitCode(), 0);
    // No keychain alert, and no unlock prompt: the keyring was not searched.
    QVERIFY2(!log.contains("Problem Accessing Keychain"), log.constData());
    QCOMPARE(m_prompter->promptsBegun(), promptsBefore);
}

QTEST_GUILESS_MAIN(TestKeyringWait)
#include "tst_keyringwait.moc"
