// The first start with keys in ~/.ssh and none of their passphrases in the keyring shows the
// preferences window on its Keys page, once; over the fixture's home and keyring, with real keys.
#include "app/FirstRun.h"
#include "platform/Application.h"
#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"
#include "session/XdgAutostart.h"
#include "support/Keyring.h"
#include "support/SshKeys.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace keyhaven;
using namespace Qt::StringLiterals;

class TestFirstRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void showsKeysPageOnce_data();
    void showsKeysPageOnce();
    void nothingWithoutADisplay();

private:
    // Runs one check, as a start does, and answers whether it showed the Keys page.
    bool checkAsAStartDoes();
    QString ssh(const QString &name) const { return m_ssh.filePath(name); }

    QDir m_ssh;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    std::unique_ptr<prefs::PrefController> m_prefs;
};

void TestFirstRun::init()
{
    // The fixture's home is the test's own.
    m_ssh = QDir(QDir::home().filePath(u".ssh"_s));
    QVERIFY(m_ssh.removeRecursively());
    QVERIFY(QDir().mkpath(m_ssh.path()));
    QVERIFY(test::clearKeyring());
    m_dir = std::make_unique<QTemporaryDir>();
    m_defaults = std::make_unique<platform::UserDefaults>(m_dir->filePath(u"Keyhaven.conf"_s));
    m_defaults->setInteger(7, prefs::PrefVersionKey);
    m_prefs = std::make_unique<prefs::PrefController>(
        *m_defaults, platform::BundleInfo({{platform::BundleVersionKey, u"7"_s}}),
        u"/opt/keyhaven/KeyhavenHelper.app"_s,
        std::make_unique<session::XdgAutostart>(m_dir->filePath(u"autostart"_s)));
}

void TestFirstRun::cleanup()
{
    m_prefs.reset();
    m_defaults.reset();
    m_dir.reset();
}

bool TestFirstRun::checkAsAStartDoes()
{
    app::FirstRun firstRun(*m_prefs, *m_defaults, m_ssh.path());
    QSignalSpy checked(&firstRun, &app::FirstRun::checked);
    firstRun.check();
    // The answer comes from the event loop once the keys have been looked at.
    if (checked.isEmpty() && !checked.wait(30000))
        qFatal("the check did not end");
    return checked.first().first().toBool();
}

void TestFirstRun::showsKeysPageOnce_data()
{
    QTest::addColumn<QStringList>("keys");   // made in ~/.ssh
    QTest::addColumn<QStringList>("stored"); // passphrases in the keyring, by key path
    QTest::addColumn<bool>("shown");

    const QString elsewhere = u"/elsewhere/id_work"_s;
    QTest::newRow("no keys") << QStringList() << QStringList() << false;
    QTest::newRow("a key, nothing stored") << QStringList{u"id_ed25519"_s} << QStringList() << true;
    QTest::newRow("two keys, one stored")
        << QStringList{u"id_ed25519"_s, u"id_work"_s} << QStringList{u"id_work"_s} << false;
    QTest::newRow("a key, only a key elsewhere stored")
        << QStringList{u"id_ed25519"_s} << QStringList{elsewhere} << true;
    QTest::newRow("only a key elsewhere stored")
        << QStringList() << QStringList{elsewhere} << false;
}

void TestFirstRun::showsKeysPageOnce()
{
    QFETCH(QStringList, keys);
    QFETCH(QStringList, stored);
    QFETCH(bool, shown);

    platform::Application application;
    for (const QString &key : keys)
        QVERIFY(test::makeKey(ssh(key), {u"ed25519"_s, u"secret"_s, key}));
    for (const QString &key : stored)
        QVERIFY(test::storePassphrase(key.startsWith(u'/') ? key : ssh(key), "secret"));

    QCOMPARE(checkAsAStartDoes(), shown);
    QCOMPARE(m_prefs->isWindowLoaded() && m_prefs->window()->isVisible(), shown);
    if (shown) {
        auto *tabs = m_prefs->window()->findChild<QTabWidget *>(u"preferencesTabs"_s);
        QCOMPARE(tabs->currentWidget()->objectName(), u"keysTab"_s);
        // Once: the next start shows nothing by itself, whatever the keys.
        m_prefs->orderOut();
        QVERIFY(!checkAsAStartDoes());
        QVERIFY(!m_prefs->window()->isVisible());
    }
}

void TestFirstRun::nothingWithoutADisplay()
{
    platform::Application application;
    application.setHeadless(true);
    QVERIFY(test::makeKey(ssh(u"id_ed25519"_s), {u"ed25519"_s, u"secret"_s, u"k"_s}));
    QVERIFY(!checkAsAStartDoes());
    QVERIFY(!m_prefs->isWindowLoaded());
    // Still due for the first start with a display.
    application.setHeadless(false);
    QVERIFY(checkAsAStartDoes());
}

QTEST_MAIN(TestFirstRun)
#include "tst_firstrun.moc"
