/*
 * Checks how PrefController reads and writes an INI preferences file kept in a temporary folder.
 * StoreFixture writes optional starting contents, builds the store over them, and records every
 * change notification the store posts along with its sender. Tests compare three things: what a
 * setter wrote, read straight from the file with QSettings; what the getters answer; and which
 * notifications were posted. Some tests feed the written file into a second fixture to act as a
 * later run. One test uses the shared controller, and so the user's real config file, and sets its
 * value back to none at the end.
 */
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"
#include "session/XdgAutostart.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace keyhaven;
using keyhaven::prefs::PrefController;

namespace {

// A store over its own preferences file, and every notification it posts.
struct StoreFixture
{
    // Empty contents write no file, so the store starts with no file at all; if the file cannot be
    // opened, it is simply not written.
    explicit StoreFixture(const QByteArray &fileContents = {})
    {
        file = dir.filePath(QStringLiteral("Keyhaven.conf"));
        if (!fileContents.isEmpty()) {
            QFile out(file);
            if (out.open(QIODevice::WriteOnly))
                out.write(fileContents);
        }
        // The store holds a reference to these defaults, and defaults is declared before store, so
        // it is destroyed after it.
        defaults = std::make_unique<platform::UserDefaults>(file);
        store = std::make_unique<PrefController>(
            *defaults, platform::BundleInfo(), QStringLiteral("/opt/KeyhavenHelper.app"),
            std::make_unique<session::XdgAutostart>(dir.filePath(QStringLiteral("autostart"))));
        // All three registrations use this as the observer, so the destructor removes them with
        // one call.
        for (const QString &name :
             {prefs::SocketPathChangedNotification, prefs::AgentEnvFileChangedNotification,
              prefs::SessionAgentChangedNotification}) {
            platform::NotificationCenter::defaultCenter().addObserver(
                this,
                [this](const platform::Notification &n) {
                    // Name and sender are appended together, so the same index in posted and
                    // senders belongs to the same notification.
                    posted << n.name;
                    senders << n.object;
                },
                name);
        }
    }
    // The lambdas capture this, so they must be removed before the fixture is destroyed.
    ~StoreFixture() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

    // A separate QSettings reads the file apart from the store, so a matching value shows that the
    // setter wrote it to the file.
    QVariant storedValue(const QString &key) const
    {
        return QSettings(file, QSettings::IniFormat).value(key);
    }

    // Declared first, so it is destroyed last, after the store and defaults that use the file
    // inside it.
    QTemporaryDir dir;
    QString file;
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<PrefController> store;
    QStringList posted;
    QList<const void *> senders;
};

} // namespace

class TestPrefStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void factoryDefaultsAnswerWithoutBeingWritten();
    void sharedInstanceUsesTheUsersConfigFile();
    void socketPathSetter_data();
    void socketPathSetter();
    void noneSurvivesARestart();
    void shellSetterStoresShOrCsh_data();
    void shellSetterStoresShOrCsh();
    void storedValuesAreReadByTheRules_data();
    void storedValuesAreReadByTheRules();
    void changingPathAndShellPostsTwice();
    void sessionAgentIsReadByTheRules_data();
    void sessionAgentIsReadByTheRules();
    void sessionAgentSetter_data();
    void sessionAgentSetter();
};

void TestPrefStore::factoryDefaultsAnswerWithoutBeingWritten()
{
    StoreFixture f;
    QCOMPARE(f.store->explicitSocketPath().value_or(QString()),
             QDir::homePath() + QStringLiteral("/.ssh-agent-socket"));
    QVERIFY(!f.store->agentEnvironmentFile().has_value());
    QCOMPARE(f.store->agentEnvironmentShell(), 0);
    // The getters alone do not create the file.
    QVERIFY(!QFile::exists(f.file));
}

void TestPrefStore::sharedInstanceUsesTheUsersConfigFile()
{
    PrefController &shared = PrefController::sharedPrefController();
    // Every call returns the same instance.
    QCOMPARE(&shared, &PrefController::sharedPrefController());
    shared.setAgentEnvironmentFile(QStringLiteral("~/agent.env"));
    // Follows XDG_CONFIG_HOME, falling back to ~/.config when it is unset.
    const QString expected =
        qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + QStringLiteral("/.config")) +
        QStringLiteral("/Keyhaven/Keyhaven.conf");
    QSettings stored(expected, QSettings::IniFormat);
    QCOMPARE(stored.value(QStringLiteral("EnvFile")).toString(), QStringLiteral("~/agent.env"));
    QCOMPARE(shared.agentEnvironmentFile().value_or(QString()), QStringLiteral("~/agent.env"));
    // Sets the user's real file back to no env file.
    shared.setAgentEnvironmentFile(std::nullopt);
}

void TestPrefStore::socketPathSetter_data()
{
    QTest::addColumn<QString>("newValue"); // "<none>" for none
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("readBack"); // "<none>" for none
    QTest::addColumn<bool>("notifies");

    const QString none = QStringLiteral("<none>");
    const QString factory = QDir::homePath() + QStringLiteral("/.ssh-agent-socket");
    // None is stored as an empty string under the key, and an empty string reads back as none.
    QTest::newRow("none") << none << QString() << none << true;
    QTest::newRow("empty behaves like none") << QString() << QString() << none << true;
    QTest::newRow("other path") << QStringLiteral("/run/x/sock") << QStringLiteral("/run/x/sock")
                                << QStringLiteral("/run/x/sock") << true;
    // The factory default is already the answer, so writing it again posts nothing.
    QTest::newRow("same as factory default") << factory << factory << factory << false;
    // A tilde is stored and answered as typed, not expanded.
    QTest::newRow("tilde kept") << QStringLiteral("~/s") << QStringLiteral("~/s")
                                << QStringLiteral("~/s") << true;
}

void TestPrefStore::socketPathSetter()
{
    QFETCH(QString, newValue);
    QFETCH(QString, stored);
    QFETCH(QString, readBack);
    QFETCH(bool, notifies);

    StoreFixture f;
    f.store->setExplicitSocketPath(newValue == QLatin1String("<none>") ? std::nullopt
                                                                       : std::optional(newValue));
    // Written every time, even when nothing changed; the key is kept, not removed.
    QCOMPARE(f.storedValue(prefs::SocketPathKey), QVariant(stored));
    QCOMPARE(f.store->explicitSocketPath().value_or(QStringLiteral("<none>")), readBack);
    if (notifies) {
        QCOMPARE(f.posted, QStringList{prefs::SocketPathChangedNotification});
        // The store itself is the notification's sender.
        QCOMPARE(f.senders.first(), static_cast<const void *>(f.store.get()));
    } else {
        QVERIFY(f.posted.isEmpty());
    }
}

void TestPrefStore::noneSurvivesARestart()
{
    QByteArray contents;
    {
        StoreFixture f;
        // Stores an empty SocketPath, which a fresh store must keep reading as none rather than as
        // the factory default.
        f.store->setExplicitSocketPath(std::nullopt);
        QFile in(f.file);
        QVERIFY(in.open(QIODevice::ReadOnly));
        contents = in.readAll();
    }
    StoreFixture later(contents);
    QVERIFY(!later.store->explicitSocketPath().has_value());
}

void TestPrefStore::shellSetterStoresShOrCsh_data()
{
    QTest::addColumn<int>("shell");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("notifies"); // from the factory default "csh"
    // Every non-zero value is stored as "sh" and answered as 1; 0 stores "csh", the factory
    // default, so it posts nothing.
    QTest::newRow("1") << 1 << QStringLiteral("sh") << true;
    QTest::newRow("2") << 2 << QStringLiteral("sh") << true;
    QTest::newRow("-1") << -1 << QStringLiteral("sh") << true;
    QTest::newRow("0") << 0 << QStringLiteral("csh") << false;
}

void TestPrefStore::shellSetterStoresShOrCsh()
{
    QFETCH(int, shell);
    QFETCH(QString, stored);
    QFETCH(bool, notifies);
    StoreFixture f;
    f.store->setAgentEnvironmentShell(shell);
    QCOMPARE(f.storedValue(prefs::EnvShellKey).toString(), stored);
    // The getter only ever answers 0 or 1.
    QCOMPARE(f.store->agentEnvironmentShell(), shell != 0 ? 1 : 0);
    QCOMPARE(f.posted.size(), notifies ? 1 : 0);
}

void TestPrefStore::storedValuesAreReadByTheRules_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("socket");  // "<none>" for none
    QTest::addColumn<QString>("envFile"); // "<none>" for none
    QTest::addColumn<int>("shell");

    const QString none = QStringLiteral("<none>");
    QTest::newRow("sh") << QByteArray("[General]\nEnvShell=sh\nEnvFile=/tmp/e\n")
                        << QDir::homePath() + QStringLiteral("/.ssh-agent-socket")
                        << QStringLiteral("/tmp/e") << 1;
    // The comparison is case-sensitive: only exactly "sh" gives 1.
    QTest::newRow("capital SH is csh")
        << QByteArray("[General]\nEnvShell=SH\n")
        << QDir::homePath() + QStringLiteral("/.ssh-agent-socket") << none << 0;
    QTest::newRow("bash is csh") << QByteArray("[General]\nEnvShell=bash\n")
                                 << QDir::homePath() + QStringLiteral("/.ssh-agent-socket") << none
                                 << 0;
    // An empty path present in the file reads as none, while an absent key reads as the factory
    // default.
    QTest::newRow("empty socket path")
        << QByteArray("[General]\nSocketPath=\n") << none << none << 0;
    // A list is not text: the socket becomes none and the shell becomes csh.
    QTest::newRow("a list is no path")
        << QByteArray("[General]\nSocketPath=a, b\nEnvShell=sh, sh\n") << none << none << 0;
    // A numeric-looking value is still answered as text.
    QTest::newRow("a number is text")
        << QByteArray("[General]\nEnvFile=42\n")
        << QDir::homePath() + QStringLiteral("/.ssh-agent-socket") << QStringLiteral("42") << 0;
    // Nothing in the file parses, so every setting takes its factory default.
    QTest::newRow("garbage file") << QByteArray("\x01\xff[[[=\n==\n[General\nSocketPath")
                                  << QDir::homePath() + QStringLiteral("/.ssh-agent-socket") << none
                                  << 0;
}

void TestPrefStore::storedValuesAreReadByTheRules()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, socket);
    QFETCH(QString, envFile);
    QFETCH(int, shell);
    StoreFixture f(file);
    QCOMPARE(f.store->explicitSocketPath().value_or(QStringLiteral("<none>")), socket);
    QCOMPARE(f.store->agentEnvironmentFile().value_or(QStringLiteral("<none>")), envFile);
    QCOMPARE(f.store->agentEnvironmentShell(), shell);
}

void TestPrefStore::changingPathAndShellPostsTwice()
{
    StoreFixture f;
    f.store->setAgentEnvironmentFile(QStringLiteral("/tmp/env"));
    f.store->setAgentEnvironmentShell(1);
    // A change of shell posts the env-file notification too, so two changes give two identical
    // names.
    QCOMPARE(f.posted, (QStringList{prefs::AgentEnvFileChangedNotification,
                                    prefs::AgentEnvFileChangedNotification}));
    // Setting the same values again posts nothing.
    f.store->setAgentEnvironmentFile(QStringLiteral("/tmp/env"));
    // 7 is answered as 1, the current value, so nothing is posted.
    f.store->setAgentEnvironmentShell(7);
    QCOMPARE(f.posted.size(), 2);
}

// Only false in any letter case and 0 turn it off; absent, empty, other words and lists all read
// as on.
void TestPrefStore::sessionAgentIsReadByTheRules_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("publishes");
    QTest::newRow("absent") << QByteArray("[General]\nEnvShell=sh\n") << true;
    QTest::newRow("true") << QByteArray("[General]\nSessionAgent=true\n") << true;
    QTest::newRow("false") << QByteArray("[General]\nSessionAgent=false\n") << false;
    QTest::newRow("FALSE") << QByteArray("[General]\nSessionAgent=FALSE\n") << false;
    QTest::newRow("0") << QByteArray("[General]\nSessionAgent=0\n") << false;
    QTest::newRow("1") << QByteArray("[General]\nSessionAgent=1\n") << true;
    QTest::newRow("empty") << QByteArray("[General]\nSessionAgent=\n") << true;
    QTest::newRow("a word") << QByteArray("[General]\nSessionAgent=maybe\n") << true;
    QTest::newRow("a list") << QByteArray("[General]\nSessionAgent=false, false\n") << true;
}

void TestPrefStore::sessionAgentIsReadByTheRules()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, publishes);
    StoreFixture f(file);
    QCOMPARE(f.store->publishesToSession(), publishes);
}

void TestPrefStore::sessionAgentSetter_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("publish");
    QTest::addColumn<bool>("notifies");
    const QByteArray absent;
    const QByteArray off("[General]\nSessionAgent=false\n");
    // An absent key already reads as on, so setting it on posts nothing.
    QTest::newRow("absent to on") << absent << true << false;
    // A change from the on default posts once.
    QTest::newRow("absent to off") << absent << false << true;
    QTest::newRow("off to on") << off << true << true;
    QTest::newRow("off to off") << off << false << false;
}

void TestPrefStore::sessionAgentSetter()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, publish);
    QFETCH(bool, notifies);
    StoreFixture f(file);
    f.store->setPublishesToSession(publish);
    // Written every time, as the other settings are.
    QCOMPARE(f.storedValue(prefs::SessionAgentKey).toString(),
             publish ? QStringLiteral("true") : QStringLiteral("false"));
    QCOMPARE(f.store->publishesToSession(), publish);
    // Read back from the file, as the next run of the application does.
    QFile written(f.file);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The fixture's constructor writes these bytes into a new folder, so the check depends only on
    // what was written.
    StoreFixture later(written.readAll());
    QCOMPARE(later.store->publishesToSession(), publish);
    if (notifies) {
        QCOMPARE(f.posted, QStringList{prefs::SessionAgentChangedNotification});
        QCOMPARE(f.senders.first(), static_cast<const void *>(f.store.get()));
    } else {
        QVERIFY(f.posted.isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestPrefStore)
#include "tst_prefstore.moc"
