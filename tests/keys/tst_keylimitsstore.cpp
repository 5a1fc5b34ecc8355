// The limits of each key as the preferences file keeps them, and the options of ssh-add that
// they become. What a person or another program wrote into the file by hand is read with care:
// what ssh-add would not take is no limit, and nothing else is lost.

#include "agent/KeyLimits.h"
#include "keys/KeyLimitsStore.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using keyhaven::agent::KeyLimits;
using keyhaven::keys::KeyLimitsStore;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(KeyLimits)

class TestKeyLimitsStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void addOptions_data();
    void addOptions();
    void storedAndReadBack();
    void whatIsWrittenByHand_data();
    void whatIsWrittenByHand();
};

void TestKeyLimitsStore::addOptions_data()
{
    QTest::addColumn<KeyLimits>("limits");
    QTest::addColumn<QStringList>("options");

    const QStringList knownHosts{u"/h/.ssh/known_hosts"_s};
    QTest::newRow("none: the key path alone") << KeyLimits() << QStringList();
    QTest::newRow("confirm") << KeyLimits{true, std::nullopt, {}} << QStringList{u"-c"_s};
    QTest::newRow("lifetime") << KeyLimits{false, 90, {}} << QStringList{u"-t"_s, u"90"_s};
    QTest::newRow("destinations, with the known hosts to look them up in")
        << KeyLimits{false, std::nullopt, {u"a"_s, u"me@b"_s}}
        << QStringList{u"-H"_s, knownHosts.first(), u"-h"_s, u"a"_s, u"-h"_s, u"me@b"_s};
    QTest::newRow("all three") << KeyLimits{true, 5, {u"a>b"_s}}
                               << QStringList{u"-c"_s, u"-t"_s, u"5"_s, u"-H"_s, knownHosts.first(),
                                              u"-h"_s, u"a>b"_s};
}

void TestKeyLimitsStore::addOptions()
{
    QFETCH(KeyLimits, limits);
    QTEST(limits.addOptions({u"/h/.ssh/known_hosts"_s}), "options");
}

void TestKeyLimitsStore::storedAndReadBack()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(u"Keyhaven.conf"_s);
    keyhaven::platform::UserDefaults defaults(file);
    defaults.setObject(u"/s"_s, u"SocketPath"_s);
    KeyLimitsStore store(defaults);
    const KeyLimits limits{true, 3600, {u"git.example.org"_s, u"a>b"_s}};
    // Paths with what JSON and INI files escape.
    const QString odd = u"/home/me/.ssh/id \"x\"=;,\\y"_s;
    store.setLimits(u"/home/me/.ssh/id_ed25519"_s, limits);
    store.setLimits(odd, {false, 60, {}});
    QCOMPARE(store.limits(u"/home/me/.ssh/id_ed25519"_s), limits);
    QCOMPARE(store.limits(odd), (KeyLimits{false, 60, {}}));
    QCOMPARE(store.limits(u"/home/me/.ssh/other"_s), KeyLimits());

    // Another process reads the same file.
    keyhaven::platform::UserDefaults other(file);
    QCOMPARE(KeyLimitsStore(other).all().keys(), (QStringList{odd, u"/home/me/.ssh/id_ed25519"_s}));

    // No limits: the key's entry goes, then the preference; the others stay.
    store.setLimits(odd, KeyLimits());
    QCOMPARE(store.all().keys(), QStringList{u"/home/me/.ssh/id_ed25519"_s});
    store.setLimits(u"/home/me/.ssh/id_ed25519"_s, KeyLimits());
    QSettings written(file, QSettings::IniFormat);
    QVERIFY(!written.contains(u"KeyLimits"_s));
    QCOMPARE(written.value(u"SocketPath"_s).toString(), u"/s"_s);
    // Never a passphrase, nor anything but the limits.
    QFile raw(file);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QVERIFY(!raw.readAll().contains("pass"));
}

void TestKeyLimitsStore::whatIsWrittenByHand_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<KeyLimits>("limits"); // of the key "/k"

    QTest::newRow("not JSON") << u"{not json"_s << KeyLimits();
    QTest::newRow("not an object") << u"[1,2]"_s << KeyLimits();
    QTest::newRow("an entry that is not an object") << u"{\"/k\":true}"_s << KeyLimits();
    QTest::newRow("confirm as text") << u"{\"/k\":{\"confirm\":\"yes\"}}"_s << KeyLimits();
    QTest::newRow("a lifetime of 0") << u"{\"/k\":{\"lifetime\":0}}"_s << KeyLimits();
    QTest::newRow("a negative lifetime") << u"{\"/k\":{\"lifetime\":-5}}"_s << KeyLimits();
    QTest::newRow("a lifetime beyond ssh-add's")
        << u"{\"/k\":{\"lifetime\":2147483648}}"_s << KeyLimits();
    QTest::newRow("a lifetime as text") << u"{\"/k\":{\"lifetime\":\"60\"}}"_s << KeyLimits();
    QTest::newRow("destinations that ssh-add would read as options, or split")
        << u"{\"/k\":{\"destinations\":[\"-oProxyCommand=x\",\"a b\",\"\",7,\"ok\"]}}"_s
        << KeyLimits{false, std::nullopt, {u"ok"_s}};
    QTest::newRow("unknown keys beside known ones")
        << u"{\"/k\":{\"confirm\":true,\"colour\":\"red\"}}"_s << KeyLimits{true, std::nullopt, {}};
}

void TestKeyLimitsStore::whatIsWrittenByHand()
{
    QFETCH(QString, json);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    {
        QSettings settings(dir.filePath(u"Keyhaven.conf"_s), QSettings::IniFormat);
        settings.setValue(u"KeyLimits"_s, json);
    }
    keyhaven::platform::UserDefaults defaults(dir.filePath(u"Keyhaven.conf"_s));
    QTEST(KeyLimitsStore(defaults).limits(u"/k"_s), "limits");
}

QTEST_GUILESS_MAIN(TestKeyLimitsStore)
#include "tst_keylimitsstore.moc"
