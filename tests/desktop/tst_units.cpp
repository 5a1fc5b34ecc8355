// Keyhaven under a real systemd user manager, installed as a user installs it (cmake --install
// into ~/.local): a configure request on the bus that the manager runs starts keyhaven.service
// (the service file's SystemdService=), the login item becomes app-keyhaven@autostart.service
// through systemd's XDG autostart generator, and stopping either unit, or the bus, leaves no
// agent, socket, environment file or session variable of Keyhaven's behind.
#include "session/SessionBus.h"
#include "session/XdgAutostart.h"
#include "support/ProgramSupport.h"
#include "support/TestSupport.h"
#include "support/UserManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>

using namespace keyhaven;
using namespace Qt::StringLiterals;

namespace {

const QString ActivatedUnit = u"keyhaven.service"_s;
const QString AutostartUnit = u"app-keyhaven@autostart.service"_s;
// Units stop within seconds; the manager's own time-out is 90.
constexpr int UnitTimeoutMs = 30000;

QString unitProperty(const QString &unit, const QString &name)
{
    return test::systemctl({u"show"_s, u"--value"_s, u"-p"_s, name, unit})
        .value_or(u"?"_s)
        .trimmed();
}

} // namespace

class TestUnits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void generatorMakesTheLoginItemAUnit();
    void stoppingTheUnitLeavesNothing_data();
    void stoppingTheUnitLeavesNothing();
    void losingTheBusEndsKeyhavenCleanly();

private:
    // Starts Keyhaven as `unit`; its process id once its agent runs, or -1.
    pid_t startAs(const QString &unit);

    QString m_prefix;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_socket;
    QString m_envFile;
    pid_t m_agent = -1;
};

void TestUnits::initTestCase()
{
    if (!test::underUserManager())
        QSKIP("Needs the fixture's systemd user manager (--systemd)");
    const QFileInfo dataHome(qEnvironmentVariable("XDG_DATA_HOME"));
    QCOMPARE(dataHome.fileName(), u"share"_s);
    m_prefix = dataHome.absolutePath();
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(KEYHAVEN_CMAKE),
                  {u"--install"_s, QStringLiteral(KEYHAVEN_BUILD_DIR), u"--prefix"_s, m_prefix});
    QVERIFY(install.waitForFinished(120000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
             install.readAll().constData());
    QVERIFY(QFileInfo::exists(m_prefix + u"/share/systemd/user/keyhaven.service"_s));

    // The login item, as Keyhaven's own login-item code writes it, for the installed program.
    session::XdgAutostart autostart;
    QCOMPARE(autostart.addURLAtEnd(
                 QUrl::fromLocalFile(m_prefix + u"/lib/keyhaven/KeyhavenHelper.app"_s), false),
             0);
    // The manager reads the new units, and the generator the autostart folder.
    QVERIFY(test::systemctl({u"daemon-reload"_s}));
}

void TestUnits::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_socket = m_dir->filePath(u"agent.sock"_s);
    m_envFile = m_dir->filePath(u"agent.env"_s);
    QVERIFY(test::configureAgent(m_socket, m_envFile));
}

void TestUnits::cleanup()
{
    test::systemctl({u"stop"_s, ActivatedUnit, AutostartUnit});
    if (test::processIsAlive(m_agent))
        test::signalProcess(m_agent, SIGTERM);
    m_agent = -1;
    m_dir.reset();
}

pid_t TestUnits::startAs(const QString &unit)
{
    if (unit == ActivatedUnit) {
        // The bus that the manager runs has the manager start the unit that the service file
        // names.
        if (const std::optional<QString> error = test::requestConfigure()) {
            qWarning().noquote() << "The configure request failed:" << *error;
            return -1;
        }
    } else if (!test::systemctl({u"start"_s, unit})) {
        return -1;
    }
    m_agent = test::waitForAgentNamedIn(m_envFile).value_or(-1);
    if (m_agent <= 0)
        return -1;
    return unitProperty(unit, u"MainPID"_s).toInt();
}

void TestUnits::generatorMakesTheLoginItemAUnit()
{
    const std::optional<QString> unit = test::systemctl({u"cat"_s, AutostartUnit});
    QVERIFY(unit);
    QVERIFY2(unit->contains(u"systemd-xdg-autostart-generator"_s), qPrintable(*unit));
    QVERIFY2(unit->contains(m_prefix + u"/lib/keyhaven/KeyhavenHelper.app/keyhaven"_s),
             qPrintable(*unit));
}

void TestUnits::stoppingTheUnitLeavesNothing_data()
{
    QTest::addColumn<QString>("unit");
    QTest::newRow("activated by a configure request") << ActivatedUnit;
    QTest::newRow("login item") << AutostartUnit;
}

void TestUnits::stoppingTheUnitLeavesNothing()
{
    QFETCH(QString, unit);
    const pid_t keyhaven = startAs(unit);
    QVERIFY(keyhaven > 0);
    // Keyhaven, its guards and its agent run in the unit, not in the bus's.
    QCOMPARE(test::unitOfProcess(keyhaven), unit);
    QCOMPARE(test::unitOfProcess(m_agent), unit);
    QCOMPARE(QFileInfo(u"/proc/%1/exe"_s.arg(keyhaven)).canonicalFilePath(),
             m_prefix + u"/lib/keyhaven/KeyhavenHelper.app/keyhaven"_s);
    QVERIFY(test::waitUntil(
        [&] { return test::managerEnvironment().value(u"SSH_AUTH_SOCK"_s) == m_socket; }));

    QVERIFY(test::systemctl({u"stop"_s, unit}));
    QCOMPARE(unitProperty(unit, u"ActiveState"_s), u"inactive"_s);
    // Keyhaven quit: it stopped its agent and gave the session back what it had.
    QVERIFY(!test::processIsAlive(keyhaven));
    QVERIFY(test::waitUntil([&] { return !test::processIsAlive(m_agent); }, UnitTimeoutMs));
    QVERIFY(!QFileInfo::exists(m_socket));
    QVERIFY(!QFileInfo::exists(m_envFile));
    QCOMPARE(test::managerEnvironment().value(u"SSH_AUTH_SOCK"_s), QString());
    QCOMPARE(test::sessionProcesses("keyhaven-guard"), QList<pid_t>());
    QCOMPARE(test::sessionProcesses("ssh-agent"), QList<pid_t>());
}

void TestUnits::losingTheBusEndsKeyhavenCleanly()
{
    const pid_t keyhaven = startAs(ActivatedUnit);
    QVERIFY(keyhaven > 0);
    const test::ProcessInfo before = test::processInfo(keyhaven).value_or(test::ProcessInfo{});
    QCOMPARE(before.command, QByteArray("keyhaven"));

    // The bus goes, as at a log-out that stops it; its socket would start a new one.
    QVERIFY(test::systemctl({u"stop"_s, u"dbus.socket"_s, u"dbus.service"_s}));
    // Keyhaven ran in a unit of its own, which the bus's stop did not take down: Keyhaven quits
    // by itself, as at a termination signal.
    QVERIFY(test::waitUntil([&] { return !test::processIsAlive(keyhaven); }, UnitTimeoutMs));
    QVERIFY(test::waitUntil([&] { return !test::processIsAlive(m_agent); }, UnitTimeoutMs));
    QVERIFY(!QFileInfo::exists(m_envFile));
    QVERIFY(!QFileInfo::exists(m_socket));
    QCOMPARE(unitProperty(ActivatedUnit, u"Result"_s), u"success"_s);
    QCOMPARE(test::sessionProcesses("keyhaven-guard"), QList<pid_t>());
}

QTEST_GUILESS_MAIN(TestUnits)
#include "tst_units.moc"
