// The application as a user runs it: one process, one agent, nothing left behind.
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// The ssh-agent daemons that serve `socket`, by their command line. The program that Keyhaven
// runs has the same command line until it has forked the daemon and exited: it is left out.
QList<qint32> agentsServing(const QString &socket)
{
    QList<qint32> pids;
    for (const keyhaven::test::ProcessInfo &process : keyhaven::test::allProcesses()) {
        if (process.command != "ssh-agent" || process.hasEnded())
            continue;
        const std::optional<keyhaven::test::ProcessInfo> parent =
            keyhaven::test::processInfo(process.parent);
        if (parent && parent->command == "keyhaven")
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(process.pid));
        if (cmdline.open(QIODevice::ReadOnly) &&
            cmdline.readAll().split('\0').contains(QFile::encodeName(socket)))
            pids << process.pid;
    }
    return pids;
}

} // namespace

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
    QList<QProcess *> m_processes;
};

void TestKeyhaven::init()
{
    m_socket = m_dir.filePath(QStringLiteral("agent.sock"));
    QFile::remove(m_socket);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/Keyhaven/Keyhaven.conf");
    QSettings settings(config, QSettings::IniFormat);
    settings.setValue(QStringLiteral("SocketPath"), m_socket);
    settings.sync();
}

void TestKeyhaven::cleanup()
{
    for (QProcess *process : std::as_const(m_processes)) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
        delete process;
    }
    m_processes.clear();
    for (qint32 pid : agentsServing(m_socket))
        ::kill(pid, SIGTERM);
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
    auto *keyhaven = new QProcess;
    m_processes << keyhaven;
    startKeyhaven(*keyhaven);
    QVERIFY(keyhaven::test::waitUntil([&] { return !agentsServing(m_socket).isEmpty(); }));
    QCOMPARE(agentsServing(m_socket).size(), 1);
    const qint32 agent = agentsServing(m_socket).first();

    ::kill(static_cast<pid_t>(keyhaven->processId()), signal);
    QVERIFY(keyhaven->waitForFinished(20000));
    QCOMPARE(keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(keyhaven->exitCode(), 0);
    // The agent was asked to stop before Keyhaven exited; it is gone soon after.
    QVERIFY(keyhaven::test::waitUntil([&] { return !keyhaven::test::processIsAlive(agent); }));
}

void TestKeyhaven::secondStartStartsNoSecondAgent()
{
    auto *first = new QProcess;
    m_processes << first;
    startKeyhaven(*first);
    QVERIFY(keyhaven::test::waitUntil([&] { return !agentsServing(m_socket).isEmpty(); }));
    const qint32 agent = agentsServing(m_socket).first();

    QProcess second;
    startKeyhaven(second);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(agentsServing(m_socket), QList<qint32>{agent});
    QCOMPARE(first->state(), QProcess::Running);

    first->terminate();
    QVERIFY(first->waitForFinished(20000));
    QVERIFY(keyhaven::test::waitUntil([&] { return agentsServing(m_socket).isEmpty(); }));
}

QTEST_GUILESS_MAIN(TestKeyhaven)
#include "tst_keyhaven.moc"
