// Keyhaven installed as a user installs it (cmake --install into ~/.local, whose share/ the
// session bus and the menu search), then started by the session bus for a configure request:
// the installed program runs its agent and shows its preferences window, and SIGTERM ends it
// cleanly. The fixture's bus starts services from $XDG_DATA_HOME/dbus-1/services only.
//
// The window is looked for on the X server (the fixture's Xvfb), by its title, with xwininfo:
// the process that the bus started writes its output to the bus's log, out of the test's reach.
#include "session/SessionBus.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

using keyhaven::session::bus::ServiceName;

// True while an X window with this title is mapped and viewable.
bool windowIsViewable(const QString &title)
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-name"), title});
    if (!xwininfo.waitForFinished(10000) || xwininfo.exitCode() != 0)
        return false;
    return xwininfo.readAllStandardOutput().contains("Map State: IsViewable");
}

} // namespace

class TestActivation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void installsWhereTheDesktopLooks_data();
    void installsWhereTheDesktopLooks();
    void serviceFileStartsTheInstalledProgram();
    void configureRequestStartsKeyhaven();
    void menuEntryOpensTheWindow();

private:
    QString m_prefix;
    QTemporaryDir m_dir;
    QString m_envFile;
    pid_t m_keyhaven = -1;
    pid_t m_agent = -1;
};

void TestActivation::initTestCase()
{
    // ~/.local, the user's own prefix: its share/ is XDG_DATA_HOME.
    const QFileInfo dataHome(qEnvironmentVariable("XDG_DATA_HOME"));
    QCOMPARE(dataHome.fileName(), QStringLiteral("share"));
    m_prefix = dataHome.absolutePath();
    QVERIFY(m_prefix.startsWith(QDir::homePath() + QLatin1Char('/')));

    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(KEYHAVEN_CMAKE),
                  {QStringLiteral("--install"), QStringLiteral(KEYHAVEN_BUILD_DIR),
                   QStringLiteral("--prefix"), m_prefix});
    QVERIFY(install.waitForFinished(120000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
             install.readAll().constData());
}

void TestActivation::cleanup()
{
    if (keyhaven::test::processIsAlive(m_keyhaven)) {
        keyhaven::test::signalProcess(m_keyhaven, SIGTERM);
        keyhaven::test::waitUntil([&] { return !keyhaven::test::processIsAlive(m_keyhaven); });
    }
    if (keyhaven::test::processIsAlive(m_agent))
        keyhaven::test::signalProcess(m_agent, SIGTERM);
    m_keyhaven = m_agent = -1;
}

void TestActivation::installsWhereTheDesktopLooks_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("program") << QStringLiteral("bin/keyhaven");
    QTest::newRow("menu entry") << QStringLiteral(
        "share/applications/org.keyhaven.Keyhaven.desktop");
    QTest::newRow("AppStream") << QStringLiteral(
        "share/metainfo/org.keyhaven.Keyhaven.metainfo.xml");
    QTest::newRow("D-Bus service")
        << QStringLiteral("share/dbus-1/services/org.keyhaven.Keyhaven.service");
    QTest::newRow("systemd user unit") << QStringLiteral("share/systemd/user/keyhaven.service");
    QTest::newRow("icon") << QStringLiteral("share/icons/hicolor/scalable/apps/keyhaven.svg");
    QTest::newRow("manual page") << QStringLiteral("share/man/man1/keyhaven.1.gz");
}

void TestActivation::installsWhereTheDesktopLooks()
{
    QFETCH(QString, path);
    QVERIFY2(QFileInfo(m_prefix + QLatin1Char('/') + path).isFile(), qPrintable(path));
}

void TestActivation::serviceFileStartsTheInstalledProgram()
{
    QSettings service(m_prefix + QStringLiteral("/share/dbus-1/services/") + ServiceName +
                          QStringLiteral(".service"),
                      QSettings::IniFormat);
    service.beginGroup(QStringLiteral("D-BUS Service"));
    QCOMPARE(service.value(QStringLiteral("Name")).toString(), ServiceName);
    // On a bus that systemd runs, Keyhaven runs in a unit of its own, not in the bus's.
    QCOMPARE(service.value(QStringLiteral("SystemdService")).toString(),
             QStringLiteral("keyhaven.service"));
    const QFileInfo exec(service.value(QStringLiteral("Exec")).toString());
    QVERIFY(exec.isAbsolute());
    QVERIFY(exec.isExecutable());
    QCOMPARE(exec.canonicalFilePath(),
             m_prefix + QStringLiteral("/lib/keyhaven/KeyhavenHelper.app/keyhaven"));
}

void TestActivation::configureRequestStartsKeyhaven()
{
    const QString socket = m_dir.filePath(QStringLiteral("agent.sock"));
    m_envFile = m_dir.filePath(QStringLiteral("agent.env"));
    QVERIFY(keyhaven::test::configureAgent(socket, m_envFile));
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(!bus.interface()->isServiceRegistered(ServiceName));

    QCOMPARE(keyhaven::test::requestConfigure(), std::nullopt);

    // The bus started the installed program, not the one in the build tree.
    m_keyhaven = static_cast<pid_t>(bus.interface()->servicePid(ServiceName).value());
    QVERIFY(m_keyhaven > 0);
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(m_keyhaven)).canonicalFilePath(),
             m_prefix + QStringLiteral("/lib/keyhaven/KeyhavenHelper.app/keyhaven"));

    const std::optional<pid_t> agent = keyhaven::test::waitForAgentNamedIn(m_envFile);
    QVERIFY(agent);
    m_agent = *agent;
    QVERIFY2(keyhaven::test::waitUntil(
                 [] { return windowIsViewable(QStringLiteral("Keyhaven Preferences")); }),
             "the preferences window did not appear");

    QVERIFY(keyhaven::test::signalProcess(m_keyhaven, SIGTERM));
    QVERIFY(keyhaven::test::waitUntil([&] { return !keyhaven::test::processIsAlive(m_keyhaven); }));
    QVERIFY(keyhaven::test::waitUntil([&] { return !keyhaven::test::processIsAlive(m_agent); }));
    QVERIFY(!QFile::exists(m_envFile));
    QVERIFY(keyhaven::test::waitUntil(
        [&] { return !bus.interface()->isServiceRegistered(ServiceName).value(); }));
}

void TestActivation::menuEntryOpensTheWindow()
{
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        QSKIP("gio is not installed");
    const QString socket = m_dir.filePath(QStringLiteral("menu.sock"));
    m_envFile = m_dir.filePath(QStringLiteral("menu.env"));
    QVERIFY(keyhaven::test::configureAgent(socket, m_envFile));
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(!bus.interface()->isServiceRegistered(ServiceName));

    // As the desktop's menu does: the installed entry, with the prefix's bin/ in PATH.
    QProcess launch;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), m_prefix + QStringLiteral("/bin:") +
                                                   environment.value(QStringLiteral("PATH")));
    launch.setProcessEnvironment(environment);
    launch.setStandardOutputFile(QProcess::nullDevice());
    launch.start(gio,
                 {QStringLiteral("launch"),
                  m_prefix + QStringLiteral("/share/applications/org.keyhaven.Keyhaven.desktop")});
    QVERIFY(launch.waitForFinished(30000));
    QCOMPARE(launch.exitCode(), 0);

    // Keyhaven runs its agent, and shows its window without being asked again.
    QVERIFY(keyhaven::test::waitUntil(
        [&] { return bus.interface()->isServiceRegistered(ServiceName).value(); }));
    m_keyhaven = static_cast<pid_t>(bus.interface()->servicePid(ServiceName).value());
    QCOMPARE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(m_keyhaven)).canonicalFilePath(),
             m_prefix + QStringLiteral("/lib/keyhaven/KeyhavenHelper.app/keyhaven"));
    const std::optional<pid_t> agent = keyhaven::test::waitForAgentNamedIn(m_envFile);
    QVERIFY(agent);
    m_agent = *agent;
    QVERIFY2(keyhaven::test::waitUntil(
                 [] { return windowIsViewable(QStringLiteral("Keyhaven Preferences")); }),
             "the preferences window did not appear");
}

QTEST_GUILESS_MAIN(TestActivation)
#include "tst_activation.moc"
