/*
 * Tests how the controller keeps the agent environment file in step with ssh-agent. The file is
 * written at launch in sh or csh syntax, and it is rewritten in place when its path or syntax
 * changes, without restarting the agent. It is deleted when switched off, when the agent stops or
 * fails to start, and at quit. Each test gets a fresh ControllerFixture whose socket lies in the
 * fixture's folder and whose syntax starts as csh. Tests drive the controller by posting
 * application and preference notifications, then compare the file with expectedFile.
 */
#include "platform/Application.h"
#include "support/ControllerFixture.h"
#include "support/FileSupport.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

using namespace keyhaven;
using test::readFile;
using test::writeFile;

namespace {

// Values passed to setAgentEnvironmentShell; init sets CshSyntax, so a test that never sets the
// syntax expects the csh form.
constexpr qint32 ShSyntax = 1;
constexpr qint32 CshSyntax = 0;

// The file that the writer must produce for the agent.
QByteArray expectedFile(const agent::SSHAgent &agent, qint32 shell)
{
    // An agent without a socket gives an empty path here; encodeName turns the path into the local
    // 8-bit file name encoding.
    const QByteArray socket = QFile::encodeName(agent.authSocket().value_or(QString()));
    const QByteArray pid = QByteArray::number(agent.agentPID());
    // For socket /tmp/a.sock and pid 42 this gives "SSH_AUTH_SOCK=/tmp/a.sock; export
    // SSH_AUTH_SOCK;\nSSH_AGENT_PID=42; export SSH_AGENT_PID\n".
    if (shell == ShSyntax)
        return "SSH_AUTH_SOCK=" + socket + "; export SSH_AUTH_SOCK;\nSSH_AGENT_PID=" + pid +
               "; export SSH_AGENT_PID\n";
    // Any value other than ShSyntax takes this form, for example "setenv SSH_AUTH_SOCK
    // /tmp/a.sock;\nsetenv SSH_AGENT_PID 42\n".
    return "setenv SSH_AUTH_SOCK " + socket + ";\nsetenv SSH_AGENT_PID " + pid + "\n";
}

} // namespace

class TestControllerEnvFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void shellsThatSourceTheFileReachTheAgent_data();
    void shellsThatSourceTheFileReachTheAgent();
    void settingsChangeRewritesFileWithoutRestart_data();
    void settingsChangeRewritesFileWithoutRestart();
    void switchingFileOffDeletesIt();
    void changeWithoutAgentDeletesOldAndNewFiles();
    void failedLaunchAfterRestartLeavesNoFile();
    void quitWithoutAgentDeletesTheFile();

private:
    void post(const QString &name) { m_fixture->post(name); }
    prefs::PrefController &prefs() { return m_fixture->prefs(); }
    // Launches the agent as at login, with the file configured; false unless an agent runs.
    bool launchWithFile(const QString &file, qint32 shell);
    qint32 runningPid() const { return m_fixture->runningPid(); }
    QString path(const QString &name) const { return m_fixture->path(name); }

    std::unique_ptr<test::ControllerFixture> m_fixture;
    // Points at the controller owned by m_fixture, so it is usable only between init and the reset
    // in cleanup.
    app::Controller *m_controller = nullptr;
};

void TestControllerEnvFile::initTestCase()
{
    // Keeps a closing window from ending the application in the middle of a test.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestControllerEnvFile::init()
{
    m_fixture = std::make_unique<test::ControllerFixture>();
    QVERIFY(m_fixture->isValid());
    // Set before the controller is made, so every agent binds its socket inside the fixture's
    // folder.
    prefs().setExplicitSocketPath(path(QStringLiteral("agent.sock")));
    prefs().setAgentEnvironmentShell(CshSyntax);
    m_controller = &m_fixture->makeController();
}

void TestControllerEnvFile::cleanup()
{
    // Each test must leave the fixture able to finish; the reset then destroys the controller
    // before the next init.
    QVERIFY(m_fixture->finish());
    m_fixture.reset();
}

bool TestControllerEnvFile::launchWithFile(const QString &file, qint32 shell)
{
    // File and syntax are set before the launch notification, so the writer exists when the agent
    // starts.
    prefs().setAgentEnvironmentFile(file);
    prefs().setAgentEnvironmentShell(shell);
    post(platform::ApplicationDidFinishLaunchingNotification);
    return m_controller->agent() && m_controller->agent()->isValid();
}

void TestControllerEnvFile::shellsThatSourceTheFileReachTheAgent_data()
{
    QTest::addColumn<qint32>("syntax");
    QTest::addColumn<QString>("shell");
    QTest::addColumn<QStringList>("arguments");

    // After the -c script, "sh" becomes $0 and the file appended at start becomes $1; exec makes
    // ssh-add's exit code the process's own.
    QTest::newRow("sh") << ShSyntax << QStringLiteral("/bin/sh")
                        << QStringList{QStringLiteral("-c"),
                                       QStringLiteral(". \"$1\" && exec "
                                                      "/usr/bin/ssh-add -l"),
                                       QStringLiteral("sh")};
    // -f skips the user's startup files; :q keeps a path with spaces as one word.
    QTest::newRow("tcsh") << CshSyntax << QStringLiteral("/usr/bin/tcsh")
                          << QStringList{QStringLiteral("-f"), QStringLiteral("-c"),
                                         QStringLiteral("source $1:q && exec /usr/bin/ssh-add -l")};
}

void TestControllerEnvFile::shellsThatSourceTheFileReachTheAgent()
{
    QFETCH(qint32, syntax);
    QFETCH(QString, shell);
    QFETCH(QStringList, arguments);
    // The row is skipped rather than failed when that shell is absent.
    if (!QFileInfo(shell).isExecutable())
        QSKIP("shell not installed");

    const QString file = path(QStringLiteral("agent.env"));
    QVERIFY(launchWithFile(file, syntax));
    QCOMPARE(readFile(file), expectedFile(*m_controller->agent(), syntax));

    // ssh-add exits 1 for an agent without keys, 2 when it reaches no agent.
    QProcess sourcing;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without the inherited variables, ssh-add can reach an agent only through what the sourced
    // file sets.
    environment.remove(QStringLiteral("SSH_AUTH_SOCK"));
    environment.remove(QStringLiteral("SSH_AGENT_PID"));
    sourcing.setProcessEnvironment(environment);
    sourcing.start(shell, arguments << file);
    QVERIFY(sourcing.waitForFinished());
    // Empty error output shows the file was sourced without a syntax error.
    QCOMPARE(sourcing.readAllStandardError(), QByteArray());
    QCOMPARE(sourcing.readAllStandardOutput(), QByteArray("The agent has no identities.\n"));
    QCOMPARE(sourcing.exitCode(), 1);

    // Read before terminating, since afterwards no agent is left to ask; the file must be gone at
    // once, but the process may take a while to exit.
    const qint32 pid = runningPid();
    post(platform::ApplicationWillTerminateNotification);
    QVERIFY(!QFileInfo::exists(file));
    QTRY_VERIFY(!test::processIsAlive(pid));
}

void TestControllerEnvFile::settingsChangeRewritesFileWithoutRestart_data()
{
    QTest::addColumn<bool>("newPath");
    QTest::addColumn<qint32>("newSyntax");

    // Rows: a new path only, a new syntax only, and both at once.
    QTest::newRow("path") << true << CshSyntax;
    QTest::newRow("syntax") << false << ShSyntax;
    QTest::newRow("path and syntax") << true << ShSyntax;
}

void TestControllerEnvFile::settingsChangeRewritesFileWithoutRestart()
{
    QFETCH(bool, newPath);
    QFETCH(qint32, newSyntax);

    const QString oldFile = path(QStringLiteral("agent.env"));
    QVERIFY(launchWithFile(oldFile, CshSyntax));
    const qint32 pid = runningPid();
    QCOMPARE(readFile(oldFile), expectedFile(*m_controller->agent(), CshSyntax));

    const QString file = newPath ? path(QStringLiteral("moved.env")) : oldFile;
    if (newPath)
        prefs().setAgentEnvironmentFile(file);
    prefs().setAgentEnvironmentShell(newSyntax);

    // Changing these settings alone must keep the same agent process alive.
    QCOMPARE(runningPid(), pid);
    QVERIFY(test::processIsAlive(pid));
    QCOMPARE(readFile(file), expectedFile(*m_controller->agent(), newSyntax));
    if (newPath)
        QVERIFY(!QFileInfo::exists(oldFile));

    // The save that follows restarts nothing: the socket path did not change.
    post(prefs::SavePreferencesNotification);
    QCOMPARE(runningPid(), pid);
    QCOMPARE(readFile(file), expectedFile(*m_controller->agent(), newSyntax));
}

void TestControllerEnvFile::switchingFileOffDeletesIt()
{
    const QString file = path(QStringLiteral("agent.env"));
    QVERIFY(launchWithFile(file, ShSyntax));
    const qint32 pid = runningPid();
    QVERIFY(QFileInfo::exists(file));

    // Turning the file off deletes it and drops the controller's writer, while the agent keeps
    // running.
    prefs().setAgentEnvironmentFile(std::nullopt);
    QVERIFY(!QFileInfo::exists(file));
    QVERIFY(!m_controller->envFile());
    QCOMPARE(runningPid(), pid);

    // With no writer left, a restart writes no file.
    post(prefs::AgentRestartRequestNotification);
    // The restart still starts an agent, but no file appears.
    QVERIFY(m_controller->agent());
    QVERIFY(!QFileInfo::exists(file));
}

void TestControllerEnvFile::changeWithoutAgentDeletesOldAndNewFiles()
{
    const QString oldFile = path(QStringLiteral("agent.env"));
    const QString newFile = path(QStringLiteral("moved.env"));
    QVERIFY(launchWithFile(oldFile, CshSyntax));
    const qint32 pid = runningPid();
    // A launch that fails leaves no agent and the file of the stopped one deleted.
    prefs().setExplicitSocketPath(path(QStringLiteral("missing/agent.sock")));
    post(prefs::SavePreferencesNotification);
    QVERIFY(!m_controller->agent());
    QTRY_VERIFY(!test::processIsAlive(pid));

    // Stale files at both paths: a path change with no agent must delete both, yet keep a writer
    // for a later start.
    QVERIFY(writeFile(oldFile, "stale\n"));
    QVERIFY(writeFile(newFile, "stale\n"));
    prefs().setAgentEnvironmentFile(newFile);
    QVERIFY(!QFileInfo::exists(oldFile));
    QVERIFY(!QFileInfo::exists(newFile));
    QVERIFY(m_controller->envFile());
}

void TestControllerEnvFile::failedLaunchAfterRestartLeavesNoFile()
{
    const QString file = path(QStringLiteral("agent.env"));
    QVERIFY(launchWithFile(file, ShSyntax));
    const qint32 pid = runningPid();
    QVERIFY(QFileInfo::exists(file));

    // ssh-agent cannot bind a socket in a folder that does not exist.
    prefs().setExplicitSocketPath(path(QStringLiteral("missing/agent.sock")));
    // The restart stops the old agent and the new one cannot start, so nothing is running and the
    // file is deleted.
    post(prefs::AgentRestartRequestNotification);
    QVERIFY(!m_controller->agent());
    QVERIFY(!QFileInfo::exists(file));
    QTRY_VERIFY(!test::processIsAlive(pid));

    // The writer stays for the next start, which writes the file for the new agent.
    prefs().setExplicitSocketPath(path(QStringLiteral("agent.sock")));
    // Saving a usable socket path starts an agent again, and the kept writer writes the file in sh
    // syntax.
    post(prefs::SavePreferencesNotification);
    QVERIFY(m_controller->agent());
    QCOMPARE(readFile(file), expectedFile(*m_controller->agent(), ShSyntax));
}

void TestControllerEnvFile::quitWithoutAgentDeletesTheFile()
{
    const QString file = path(QStringLiteral("agent.env"));
    prefs().setAgentEnvironmentFile(file);
    prefs().setExplicitSocketPath(path(QStringLiteral("missing/agent.sock")));
    post(platform::ApplicationDidFinishLaunchingNotification);
    QVERIFY(!m_controller->agent());
    // Written after the failed launch by something other than the controller; quitting deletes it
    // all the same.
    QVERIFY(writeFile(file, "left by someone\n"));
    post(platform::ApplicationWillTerminateNotification);
    QVERIFY(!QFileInfo::exists(file));
}

// Creates the application object and runs each private slot as a test, with init and cleanup
// around each one.
QTEST_MAIN(TestControllerEnvFile)
#include "tst_controller_envfile.moc"
