// The application as a user runs it: one process, one agent, nothing left behind.
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using keyhaven::test::agentsServing;

class TestKeyhaven : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void signalStopsAgentBeforeExit_data();
    void signalStopsAgentBeforeExit();
    void secondStartStartsNoSecondAgent();

private:
    void startKeyhaven(QProcess &process);
    QTemporaryDir m_dir;
    QString m_socket;
    keyhaven::test::OwnedProcesses m_processes;
};

void TestKeyhaven::init()
{
    m_socket = m_dir.filePath(QStringLiteral("agent.sock"));
    QFile::remove(m_socket);
    QVERIFY(keyhaven::test::setProgramPreferences({{QStringLiteral("SocketPath"), m_socket}}));
}

void TestKeyhaven::cleanup()
{
    m_processes.clear();
    QVERIFY(keyhaven::test::stopAgentsServing(m_socket));
}

void TestKeyhaven::startKeyhaven(QProcess &process)
{
    process.setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    QVERIFY(process.waitForStarted());
}

void TestKeyhaven::signalStopsAgentBeforeExit_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TestKeyhaven::signalStopsAgentBeforeExit()
{
    QFETCH(int, signal);
    QProcess *keyhaven = m_processes.make();
    startKeyhaven(*keyhaven);
    QVERIFY(keyhaven::test::waitUntil([&] { return !agentsServing(m_socket).isEmpty(); }));
    QCOMPARE(agentsServing(m_socket).size(), 1);
    const pid_t agent = agentsServing(m_socket).first();

    QVERIFY(keyhaven::test::signalProcess(keyhaven->processId(), signal));
    QVERIFY(keyhaven->waitForFinished(20000));
    QCOMPARE(keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(keyhaven->exitCode(), 0);
    // The agent was asked to stop before Keyhaven exited; it is gone soon after.
    QVERIFY(keyhaven::test::waitUntil([&] { return !keyhaven::test::processIsAlive(agent); }));
}

void TestKeyhaven::secondStartStartsNoSecondAgent()
{
    QProcess *first = m_processes.make();
    startKeyhaven(*first);
    QVERIFY(keyhaven::test::waitUntil([&] { return !agentsServing(m_socket).isEmpty(); }));
    const pid_t agent = agentsServing(m_socket).first();

    QProcess second;
    startKeyhaven(second);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(agentsServing(m_socket), QList<pid_t>{agent});
    QCOMPARE(first->state(), QProcess::Running);

    first->terminate();
    QVERIFY(first->waitForFinished(20000));
    QVERIFY(keyhaven::test::waitUntil([&] { return agentsServing(m_socket).isEmpty(); }));
}

QTEST_GUILESS_MAIN(TestKeyhaven)
#include "tst_keyhaven.moc"
