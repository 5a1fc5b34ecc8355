// The command line against a running Keyhaven in each state that once held it: stopped
// (SIGSTOP), an alert waiting for the user, its start waiting for the keyring's unlock prompt,
// and a keyring that cannot be read. It answers within about two seconds, says what Keyhaven
// waits for in words, and exits with a status of its own. And a quit while a key request's job is
// under way ends within a second.
//
// The rows leave the keyring as they found it only up to the last two: one locks it for good (its
// password is the fixture's secret), the last one ends it. They come last, in that order.

#include "keys/KeyTestSupport.h"
#include "session/SessionBus.h"
#include "support/KeyringPrompt.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using keyhaven::session::RunningInstance;
using keyhaven::test::storedSecrets;
using Run = keyhaven::test::CommandRun;
using namespace Qt::StringLiterals;
namespace posix = keyhaven::posix;

namespace {

enum class State { Stopped, AlertUp, WaitingForUnlock, KeyringGone };

// The instance's own answer to WaitingFor, asked by this test (of its user): 0 nothing, else
// what it waits for; none when it does not answer.
std::optional<uint> waitingFor()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        keyhaven::session::bus::ServiceName, keyhaven::session::bus::ObjectPath,
        keyhaven::session::bus::InterfaceName, u"WaitingFor"_s);
    call.setAutoStartService(false);
    const QDBusReply<uint> reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    return reply.isValid() ? std::optional(reply.value()) : std::nullopt;
}

// The environment of a Keyhaven without a display: its alerts answer themselves.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"DISPLAY"_s);
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    return environment;
}

} // namespace

Q_DECLARE_METATYPE(State)

class TestCommandLineStates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void quitWhileAKeyJobIsUnderWay();
    void answersInEveryState_data();
    void answersInEveryState();

private:
    bool startInstance(const QProcessEnvironment &environment);
    Run run(const QStringList &arguments, const QByteArray &input = {});
    static QString ssh(const QString &name) { return QDir::home().filePath(u".ssh/"_s + name); }

    QString m_socket;
    std::unique_ptr<QProcess> m_instance;
    std::unique_ptr<keyhaven::test::HangingPrompter> m_prompter;
};

void TestCommandLineStates::initTestCase()
{
    using keyhaven::test::makeKey;
    QVERIFY(makeKey(ssh(u"id_ed25519"_s), {u"ed25519"_s, u"correct horse"_s, u"kh-ed25519"_s}));
    QVERIFY(makeKey(ssh(u"id_plain"_s), {u"ed25519"_s, QString(), u"kh-plain"_s}));
    m_socket = QDir::home().filePath(u"agent.sock"_s);
    QVERIFY(keyhaven::test::setProgramPreferences({{u"SocketPath"_s, m_socket}}));
}

void TestCommandLineStates::cleanup()
{
    if (m_instance) {
        keyhaven::test::signalProcess(m_instance->processId(), SIGCONT);
        keyhaven::test::endProgram(*m_instance);
        m_instance.reset();
    }
    if (m_prompter) {
        // The prompt that Keyhaven left up goes.
        m_prompter->setRefusing(true);
    }
    QVERIFY(keyhaven::test::stopAgentsServing(m_socket));
    QFile::remove(m_socket);
}

bool TestCommandLineStates::startInstance(const QProcessEnvironment &environment)
{
    m_instance = std::make_unique<QProcess>();
    m_instance->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    m_instance->setProcessEnvironment(environment);
    m_instance->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_instance->start();
    return m_instance->waitForStarted() && keyhaven::test::waitUntil([] {
               return RunningInstance::find() == RunningInstance::State::Running;
           });
}

Run TestCommandLineStates::run(const QStringList &arguments, const QByteArray &input)
{
    return keyhaven::test::runCommand(QStringLiteral(KEYHAVEN_EXECUTABLE), arguments, input,
                                      std::nullopt, 180000);
}

void TestCommandLineStates::quitWhileAKeyJobIsUnderWay()
{
    QVERIFY(startInstance(withoutDisplay()));
    QVERIFY(keyhaven::test::waitUntil([] { return waitingFor() == 0u; }));

    // An addition whose passphrase never ends: its job reads what has come, and waits for more.
    int ends[2] = {-1, -1};
    QCOMPARE(::pipe2(ends, O_CLOEXEC), 0);
    const posix::UniqueFd readEnd(ends[0]);
    const posix::UniqueFd writeEnd(ends[1]);
    QCOMPARE(::write(writeEnd.get(), "x", 1), 1);
    QDBusMessage call = QDBusMessage::createMethodCall(
        keyhaven::session::bus::ServiceName, keyhaven::session::bus::ObjectPath,
        keyhaven::session::bus::InterfaceName, u"AddKey"_s);
    call << ssh(u"id_plain"_s) << QVariant::fromValue(QDBusUnixFileDescriptor(readEnd.get()));
    QDBusPendingCallWatcher addition(QDBusConnection::sessionBus().asyncCall(call, 60000));
    QVERIFY(keyhaven::test::waitUntil([&] {
        int unread = -1;
        return ::ioctl(readEnd.get(), FIONREAD, &unread) == 0 && unread == 0;
    }));

    QElapsedTimer quit;
    quit.start();
    QVERIFY(keyhaven::test::signalProcess(m_instance->processId(), SIGTERM));
    QVERIFY(m_instance->waitForFinished(20000));
    const qint64 tookMs = quit.elapsed();
    QCOMPARE(m_instance->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_instance->exitCode(), 0);
    // Within a second, with room for a loaded machine; the job's end was waited for two before.
    QVERIFY2(tookMs < 1500, qPrintable(u"the quit took %1 ms"_s.arg(tookMs)));
    QVERIFY(keyhaven::test::waitUntil(
        [this] { return keyhaven::test::agentsServing(m_socket).isEmpty(); }));
}

void TestCommandLineStates::answersInEveryState_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("words"); // what each command says first on standard error

    QTest::newRow("stopped (SIGSTOP)")
        << State::Stopped << 4
        << QByteArray("keyhaven: The running Keyhaven does not answer: it may be stopped or hung. "
                      "Nothing was done.\n");
    QTest::newRow("an alert waits for the user")
        << State::AlertUp << 3
        << QByteArray("keyhaven: Keyhaven is showing an alert and waits for your answer. It goes "
                      "on once that is answered: try again then.\n");
    QTest::newRow("its start waits for the keyring's unlock")
        << State::WaitingForUnlock << 3
        << QByteArray("keyhaven: Keyhaven is waiting for the keyring, which may be asking you to "
                      "unlock it. It goes on once that is answered: try again then.\n");
    // Never every key as "not-stored", with 0.
    QTest::newRow("its keyring cannot be read")
        << State::KeyringGone << 1
        << QByteArray("keyhaven: No keyring answers: there is no session bus, or no Secret "
                      "Service on it.\n");
}

void TestCommandLineStates::answersInEveryState()
{
    QFETCH(State, state);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, words);

    switch (state) {
    case State::Stopped:
        QVERIFY(startInstance(QProcessEnvironment::systemEnvironment()));
        QVERIFY(keyhaven::test::waitUntil([] { return waitingFor() == 0u; }));
        QVERIFY(keyhaven::test::signalProcess(m_instance->processId(), SIGSTOP));
        break;
    case State::AlertUp:
        // Something is at the socket path: the start asks the user, on the display.
        QVERIFY(keyhaven::test::makeStaleSocket(m_socket));
        QVERIFY(startInstance(QProcessEnvironment::systemEnvironment()));
        QVERIFY(keyhaven::test::waitUntil([] { return waitingFor() == 4u; }));
        break;
    case State::WaitingForUnlock:
        // A passphrase in the keyring, which is then locked: reading it needs the user, whose
        // prompt nobody answers.
        QVERIFY(keyhaven::test::storePassphrase(ssh(u"id_ed25519"_s), "correct horse"));
        QVERIFY(keyhaven::test::lockDefaultCollection());
        m_prompter = std::make_unique<keyhaven::test::HangingPrompter>();
        QVERIFY(m_prompter->isRegistered());
        QVERIFY(startInstance(QProcessEnvironment::systemEnvironment()));
        QVERIFY(keyhaven::test::waitUntil([] { return waitingFor() == 2u; }));
        break;
    case State::KeyringGone: {
        const QList<pid_t> keyrings = keyhaven::test::sessionProcesses("gnome-keyring-d");
        QCOMPARE(keyrings.size(), 1);
        QVERIFY(keyhaven::test::signalProcess(keyrings.first(), SIGKILL));
        QVERIFY(keyhaven::test::waitUntil(
            [&] { return !keyhaven::test::processIsAlive(keyrings.first()); }));
        // Its start meets the keyring's failure, which without a display is only logged.
        QVERIFY(startInstance(withoutDisplay()));
        QVERIFY(keyhaven::test::waitUntil([] { return waitingFor() == 0u; }));
        break;
    }
    }

    for (const QStringList &arguments :
         {QStringList{u"--list-keys"_s}, QStringList{u"--add-key"_s, ssh(u"id_plain"_s)},
          QStringList{u"--forget-key"_s, ssh(u"id_ed25519"_s)}}) {
        const Run result = run(arguments, "\n");
        const QByteArray command = arguments.first().toUtf8();
        QVERIFY2(result.exitCode == exitCode, command + ": " + result.errors);
        QCOMPARE(result.output, QByteArray());
        QVERIFY2(result.errors.startsWith(words), command + ": " + result.errors);
        // About two seconds, with room for a loaded machine; it was minutes before.
        QVERIFY2(result.tookMs < 4000, qPrintable(u"%1: %2 ms"_s.arg(command).arg(result.tookMs)));
    }
    QCOMPARE(m_instance->state(), QProcess::Running);
    QCOMPARE(storedSecrets(ssh(u"id_plain"_s)), QByteArrayList());
}

QTEST_GUILESS_MAIN(TestCommandLineStates)
#include "tst_commandlinestates.moc"
