// A second start while the running Keyhaven is busy (many keys to load, an unlock prompt): the
// second one hands the configure request over and exits at once; the running one opens its
// preferences once it is free.
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"
#include "support/XDisplay.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace keyhaven;

class TestSecondStart : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void secondStartDoesNotWaitForBusyInstance_data();
    void secondStartDoesNotWaitForBusyInstance();

private:
    QTemporaryDir m_dir;
    QString m_socket;
    std::unique_ptr<QProcess> m_first;
};

void TestSecondStart::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_socket = m_dir.filePath(QStringLiteral("agent.sock"));
    QVERIFY(test::setProgramPreferences({{QStringLiteral("SocketPath"), m_socket}}));
}

void TestSecondStart::cleanup()
{
    if (m_first) {
        test::signalProcess(m_first->processId(), SIGCONT);
        test::endProgram(*m_first);
        m_first.reset();
    }
    QVERIFY(test::stopAgentsServing(m_socket));
}

void TestSecondStart::secondStartDoesNotWaitForBusyInstance_data()
{
    QTest::addColumn<bool>("display"); // the fixture's X server, or no display (offscreen)
    QTest::newRow("with a display") << true;
    QTest::newRow("without a display") << false;
}

void TestSecondStart::secondStartDoesNotWaitForBusyInstance()
{
    QFETCH(bool, display);
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "the fixture's display is missing");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (display) {
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    } else {
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    m_first = std::make_unique<QProcess>();
    m_first->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    m_first->setProcessEnvironment(environment);
    m_first->start();
    QVERIFY(m_first->waitForStarted());
    QVERIFY(test::waitUntil([this] { return !test::agentsServing(m_socket).isEmpty(); }));
    const QList<pid_t> agents = test::agentsServing(m_socket);

    // The first instance is held, as a long start holds it: it reads no request for now.
    const auto firstPid = static_cast<pid_t>(m_first->processId());
    QVERIFY(test::signalProcess(firstPid, SIGSTOP));
    QProcess second;
    second.setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start();
    QVERIFY(second.waitForStarted());
    QVERIFY(second.waitForFinished(20000));
    QVERIFY2(second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0,
             second.readAll().constData());

    // Free again, the first one opens its preferences (or, without a display, says that it
    // cannot), and its agent is still the only one.
    QVERIFY(test::signalProcess(firstPid, SIGCONT));
    if (display) {
        test::XDisplay screen;
        QVERIFY(screen.isConnected());
        QVERIFY(test::waitUntil([&] {
            return screen.viewableWindowTitles().contains(QStringLiteral("Keyhaven Preferences"));
        }));
    } else {
        QByteArray log;
        QVERIFY(test::waitUntil([&] {
            log += m_first->readAllStandardError();
            return log.contains("the preferences window cannot be shown");
        }));
    }
    QCOMPARE(m_first->state(), QProcess::Running);
    QCOMPARE(test::agentsServing(m_socket), agents);
}

QTEST_GUILESS_MAIN(TestSecondStart)
#include "tst_secondstart.moc"
