// The display that the test fixture and the self-contained session of scripts/run give
// Keyhaven: one X server for the whole session, which keeps its state when its last client
// leaves. A server that resets then makes a client that connects during the reset fail, and Qt
// aborts the program that wanted it.
#include "support/TestSupport.h"
#include "support/XDisplay.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace keyhaven;

namespace {

// The fixture's own X server: the Xvfb started in this test's session.
std::optional<pid_t> sessionXServer()
{
    const QList<pid_t> servers = test::sessionProcesses("Xvfb");
    if (servers.isEmpty())
        return std::nullopt;
    return servers.first();
}

// How many sockets the process holds open: the server's listening ones and one per client.
int openSockets(pid_t pid)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    int sockets = 0;
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(fds.filePath(fd)).contains(QLatin1String("socket:")))
            ++sockets;
    }
    return sockets;
}

} // namespace

class TestFixtureDisplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void serverKeepsItsStateWhenTheLastClientLeaves();
};

void TestFixtureDisplay::serverKeepsItsStateWhenTheLastClientLeaves()
{
    const std::optional<pid_t> server = sessionXServer();
    QVERIFY2(server, "no X server in this session");
    const int idle = openSockets(*server);
    {
        test::XDisplay only; // this test is the server's only client
        QVERIFY(only.isConnected());
        QVERIFY(only.setRootProperty("KEYHAVEN_TEST_MARK", "still here"));
        QCOMPARE(only.rootProperty("KEYHAVEN_TEST_MARK"), std::optional<QByteArray>("still here"));
    }
    // The server has closed its end: a reset, if any, is done before it accepts the next client.
    QVERIFY(test::waitUntil([&] { return openSockets(*server) <= idle; }));

    test::XDisplay next;
    QVERIFY(next.isConnected());
    QCOMPARE(next.rootProperty("KEYHAVEN_TEST_MARK"), std::optional<QByteArray>("still here"));
}

QTEST_GUILESS_MAIN(TestFixtureDisplay)
#include "tst_fixturedisplay.moc"
