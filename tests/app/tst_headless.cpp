// The application started where no display can be opened (an ssh login, a server, a DISPLAY
// that names no server): it runs without windows, logs each alert, and answers the socket alert
// by itself. With a display it asks the user, as always.
#include "support/FileSupport.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"
#include "support/XDisplay.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <unistd.h>

using namespace keyhaven;
using test::inodeAt;
using test::socketAlertMessage;
using test::SocketAlertTitle;

namespace {

// A display number that no server of this machine uses.
const QString UnreachableDisplay = QStringLiteral(":999");

} // namespace

// Each row starts the Keyhaven executable as a child process with an environment built for that
// row, then judges it only from outside: its standard error, the agents serving the socket path,
// the inode at that path, and, with a display, the window titles on the screen.
class TestHeadless : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once, before any row, and fails the whole test if the display meant to be unreachable
    // actually has a server.
    void initTestCase();
    // Clearing these lets cleanup act only on what the current row set up, and log() start empty
    // for each row.
    void init();
    // Ends Keyhaven before the outside agent, and only then stops whatever still serves the socket
    // and removes its file, so no agent is left behind to hold the path for the next row.
    void cleanup();
    void leftOverSocketWithoutDisplay_data();
    void leftOverSocketWithoutDisplay();
    void alertWaitsForTheUserWithDisplay();

private:
    // With no path, an invalid QVariant is stored, so Keyhaven falls back to its default socket
    // path.
    void setSocketPath(const std::optional<QString> &path);
    // Standard output is discarded, but standard error stays piped for log() to read.
    void startKeyhaven(const QProcessEnvironment &environment);
    // readAllStandardError drains the pipe, so the text is appended to m_log and earlier alerts
    // stay searchable by later checks.
    QString log();

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_keyhaven;
    std::unique_ptr<QProcess> m_otherAgent; // started outside of Keyhaven
    QString m_log;
    // An empty path tells cleanup that no socket or agent was set up.
    QString m_socket;
};

void TestHeadless::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // ":999".mid(1) gives "999", so the check looks for the X server socket /tmp/.X11-unix/X999.
    QVERIFY2(!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X") + UnreachableDisplay.mid(1)),
             "an X server uses the display that is meant to be unreachable");
}

void TestHeadless::init()
{
    m_log.clear();
    m_socket.clear();
}

void TestHeadless::cleanup()
{
    if (m_keyhaven) {
        keyhaven::test::endProgram(*m_keyhaven);
        m_keyhaven.reset();
    }
    if (m_otherAgent) {
        m_otherAgent->kill();
        m_otherAgent->waitForFinished();
        m_otherAgent.reset();
    }
    if (!m_socket.isEmpty()) {
        QVERIFY(test::stopAgentsServing(m_socket));
        QFile::remove(m_socket);
    }
}

void TestHeadless::setSocketPath(const std::optional<QString> &path)
{
    QVERIFY(test::setProgramPreferences(
        {{QStringLiteral("SocketPath"), path ? QVariant(*path) : QVariant()}}));
}

void TestHeadless::startKeyhaven(const QProcessEnvironment &environment)
{
    m_keyhaven = std::make_unique<QProcess>();
    m_keyhaven->setProgram(QStringLiteral(KEYHAVEN_EXECUTABLE));
    m_keyhaven->setProcessEnvironment(environment);
    m_keyhaven->setStandardOutputFile(QProcess::nullDevice());
    m_keyhaven->start();
    QVERIFY(m_keyhaven->waitForStarted());
}

QString TestHeadless::log()
{
    if (m_keyhaven)
        m_log += QString::fromUtf8(m_keyhaven->readAllStandardError());
    return m_log;
}

void TestHeadless::leftOverSocketWithoutDisplay_data()
{
    QTest::addColumn<QString>("display"); // offscreen, unreachable, or unreachable with xcb asked
    QTest::addColumn<QString>("entry");   // stale socket, live agent, or user's file
    // When true, the socket is the home directory's .ssh-agent-socket and SocketPath is left
    // unset, so Keyhaven must find that path by itself.
    QTest::addColumn<bool>("defaultPath");

    QTest::newRow("offscreen, stale socket") << "offscreen"
                                             << "stale socket" << false;
    QTest::newRow("offscreen, stale socket at the default path") << "offscreen"
                                                                 << "stale socket" << true;
    QTest::newRow("offscreen, live agent") << "offscreen"
                                           << "live agent" << false;
    QTest::newRow("offscreen, user's file") << "offscreen"
                                            << "user's file" << false;
    QTest::newRow("unreachable display, stale socket at the default path")
        << "unreachable"
        << "stale socket" << true;
    QTest::newRow("unreachable display, live agent") << "unreachable"
                                                     << "live agent" << false;
    QTest::newRow("unreachable display asked for by name, stale socket") << "unreachable xcb"
                                                                         << "stale socket" << false;
}

void TestHeadless::leftOverSocketWithoutDisplay()
{
    QFETCH(QString, display);
    QFETCH(QString, entry);
    QFETCH(bool, defaultPath);

    m_socket = defaultPath ? QDir::homePath() + QStringLiteral("/.ssh-agent-socket")
                           : m_dir.filePath(QStringLiteral("agent.sock"));
    setSocketPath(defaultPath ? std::nullopt : std::optional(m_socket));
    const QByteArray userData("a user's file\n");
    // The entry is made before Keyhaven starts, so Keyhaven finds the path already taken.
    if (entry == QLatin1String("stale socket")) {
        QVERIFY(test::makeStaleSocket(m_socket));
    } else if (entry == QLatin1String("user's file")) {
        QVERIFY(test::writeFile(m_socket, userData));
    } else {
        m_otherAgent = std::make_unique<QProcess>();
        m_otherAgent->setStandardOutputFile(QProcess::nullDevice());
        // -D keeps ssh-agent in the foreground, so the QProcess owns it; -a binds it to the test's
        // socket path.
        m_otherAgent->start(QStringLiteral("/usr/bin/ssh-agent"),
                            {QStringLiteral("-D"), QStringLiteral("-a"), m_socket});
        QVERIFY(m_otherAgent->waitForStarted());
        // Waits until the outside agent really listens, or Keyhaven might find no socket at all.
        QVERIFY(test::waitUntil([this] { return test::acceptsConnections(m_socket); }));
    }
    // Kept to prove later that a live agent's socket was never replaced.
    const ino_t entryInode = inodeAt(m_socket);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Offscreen has no DISPLAY and uses Qt's offscreen platform; the other rows name display :999
    // and either ask for xcb by name or leave the platform choice to Qt.
    if (display == QLatin1String("offscreen")) {
        environment.remove(QStringLiteral("DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        environment.insert(QStringLiteral("DISPLAY"), UnreachableDisplay);
        if (display == QLatin1String("unreachable xcb"))
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        else
            environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }
    startKeyhaven(environment);

    // The socket alert goes to the log, with its title and its message.
    QVERIFY2(test::waitUntil([this] {
                 // Also stops waiting when Keyhaven has exited, so a crash ends the wait at once
                 // and the next check reports it with the log.
                 return log().contains(socketAlertMessage(m_socket)) ||
                        m_keyhaven->state() == QProcess::NotRunning;
             }),
             qPrintable(log()));
    QVERIFY2(m_keyhaven->state() == QProcess::Running, qPrintable(log()));
    QVERIFY(log().contains(SocketAlertTitle));
    // The start that asked has ended, and a configure request is answered.
    QVERIFY2(!test::requestConfigure(), qPrintable(log()));

    const QList<pid_t> agents = test::agentsServing(m_socket);
    // An exactly-one count shows that Keyhaven replaced the stale socket with a single agent of
    // its own.
    if (entry == QLatin1String("stale socket")) {
        // Overwritten: Keyhaven's own agent listens there now.
        QCOMPARE(agents.size(), 1);
        QVERIFY(test::acceptsConnections(m_socket));
    } else if (entry == QLatin1String("live agent")) {
        // Left alone, and no second agent.
        QCOMPARE(agents, QList<pid_t>{static_cast<pid_t>(m_otherAgent->processId())});
        QCOMPARE(m_otherAgent->state(), QProcess::Running);
        QCOMPARE(inodeAt(m_socket), entryInode);
        QVERIFY(test::acceptsConnections(m_socket));
    } else {
        // The agent cannot use the path; its error goes to the log too, and nobody answers it.
        QVERIFY2(test::waitUntil([this] { return log().count(SocketAlertTitle) >= 2; }),
                 qPrintable(log()));
        QVERIFY(agents.isEmpty());
        // The user's file must keep its exact bytes.
        QCOMPARE(test::readFile(m_socket), userData);
    }
    QCOMPARE(m_keyhaven->state(), QProcess::Running);

    // Quitting stops Keyhaven's own agent, and only that one.
    m_keyhaven->terminate();
    // Allows up to 20 seconds to quit; a normal exit with code 0 shows that termination was
    // handled and not a crash.
    QVERIFY(m_keyhaven->waitForFinished(20000));
    QCOMPARE(m_keyhaven->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_keyhaven->exitCode(), 0);
    // An outside agent, where there is one, must survive Keyhaven's quit.
    if (m_otherAgent)
        QCOMPARE(m_otherAgent->state(), QProcess::Running);
}

void TestHeadless::alertWaitsForTheUserWithDisplay()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "the fixture's display is missing");
    m_socket = m_dir.filePath(QStringLiteral("agent.sock"));
    setSocketPath(m_socket);
    QVERIFY(test::makeStaleSocket(m_socket));
    const ino_t entryInode = inodeAt(m_socket);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without QT_QPA_PLATFORM, Qt picks its platform from the fixture's DISPLAY, so the alert is a
    // real window.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    startKeyhaven(environment);

    // The alert is on the screen, and the start waits for the user's answer.
    test::XDisplay screen;
    QVERIFY(screen.isConnected());
    QVERIFY2(test::waitUntil([&] {
                 return screen.viewableWindowTitles().contains(SocketAlertTitle) ||
                        m_keyhaven->state() == QProcess::NotRunning;
             }),
             qPrintable(log()));
    QVERIFY2(m_keyhaven->state() == QProcess::Running, qPrintable(log()));
    // While the alert waits, nothing serves the path and the stale socket is still the same inode.
    QVERIFY(test::agentsServing(m_socket).isEmpty());
    QCOMPARE(inodeAt(m_socket), entryInode);

    // A quit closes the alert unanswered: nothing is overwritten.
    m_keyhaven->terminate();
    QVERIFY(m_keyhaven->waitForFinished(20000));
    QCOMPARE(m_keyhaven->exitCode(), 0);
    QCOMPARE(inodeAt(m_socket), entryInode);
}

// Needs no GUI application of its own, since every window under test belongs to the child process.
QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
