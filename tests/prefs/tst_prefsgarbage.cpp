// A preferences file that was hand-edited, damaged or replaced: the store reads it by its rules
// (a path is text or none, EnvShell is "sh" or else csh, PrefVersion a whole number or else 0)
// and never fails on it.

#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"
#include "session/XdgAutostart.h"
#include "support/FileSupport.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace keyhaven;
using keyhaven::prefs::PrefController;
using namespace Qt::StringLiterals;

namespace {

// The store's answers, for comparison in one go.
struct Answers
{
    // Holds the store's answer with the none marker put in, so rows can give "no value" in a
    // QString column and the defaulted operator== can compare it.
    QString socket;  // "<none>" for none
    QString envFile; // "<none>" for none
    // agentEnvironmentShell's answer: the rows expect 1 where EnvShell reads as "sh" and 0 for
    // everything else.
    int shell = 0;
    QString version; // from the upgrade's log line: "<stored> to <running>"
    // A memberwise comparison lets one QCOMPARE check a whole row, and toString then reports all
    // four fields when it fails.
    bool operator==(const Answers &) const = default;
};

// For QCOMPARE's report (found by argument lookup); long paths are cut.
char *toString(const Answers &a)
{
    // QTest frees the returned heap copy after printing it; both paths are cut to 80 characters so
    // the four-megabyte row does not flood the report.
    return qstrdup(qPrintable(
        u"socket %1, env file %2, shell %3, version %4"_s.arg(a.socket.left(80), a.envFile.left(80))
            .arg(a.shell)
            .arg(a.version)));
}

// value_or(None) turns an empty optional into this text, which the expected columns use for "no
// value".
const QString None = u"<none>"_s;

} // namespace

// QTest calls init and cleanup around every data row, so each row gets its own folder and file.
class TestPrefsGarbage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void fileIsReadByTheRules_data();
    void fileIsReadByTheRules();
    void unusableFileReadsAsFactoryDefaults_data();
    void unusableFileReadsAsFactoryDefaults();

private:
    Answers readWithStore(const QString &file);
    QString factorySocket() const { return QDir::homePath() + u"/.ssh-agent-socket"_s; }

    // Recreated by init for every row and destroyed by cleanup, so no row sees another row's file
    // or autostart folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

void TestPrefsGarbage::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Only a path: no row finds a file here until it writes one.
    m_file = m_dir->filePath(u"Keyhaven.conf"_s);
}

void TestPrefsGarbage::cleanup()
{
    // Whatever a row left there, the folder can be removed.
    QFile::setPermissions(m_file, QFile::ReadOwner | QFile::WriteOwner);
    // Destroying the QTemporaryDir removes the folder and whatever the row left in it.
    m_dir.reset();
}

// Everything the store answers about the file, the stored version included: the upgrade step
// logs the version it read (the bundle's own is 7).
Answers TestPrefsGarbage::readWithStore(const QString &file)
{
    platform::UserDefaults defaults(file);
    // BundleVersionKey "7" makes the running version 7, which every expected "N to 7" string
    // depends on; the autostart folder sits inside the temporary folder.
    PrefController store(defaults, platform::BundleInfo({{platform::BundleVersionKey, u"7"_s}}),
                         u"/opt/KeyhavenHelper.app"_s,
                         std::make_unique<session::XdgAutostart>(m_dir->filePath(u"autostart"_s)));
    // The three answers are taken before upgradePreferences runs, so they are the values read from
    // the file as found.
    Answers answers{store.explicitSocketPath().value_or(None),
                    store.agentEnvironmentFile().value_or(None), store.agentEnvironmentShell(),
                    QString()};
    // The captured lines are searched below for the upgrade's message.
    test::LogCapture log;
    store.upgradePreferences();
    const QString prefix = u"Upgrading preferences from version "_s;
    // If several lines match, the last one wins; for example "Upgrading preferences from version 0
    // to version 7" becomes "0 to 7".
    for (const QString &line : std::as_const(log.lines)) {
        if (line.startsWith(prefix))
            answers.version = line.mid(prefix.size()).replace(u" to version "_s, u" to "_s);
    }
    // No upgrade line was logged, which the rows with a readable PrefVersion=7 expect.
    if (answers.version.isEmpty())
        answers.version = u"unchanged"_s;
    return answers;
}

void TestPrefsGarbage::fileIsReadByTheRules_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("socket");
    QTest::addColumn<QString>("envFile");
    QTest::addColumn<int>("shell");
    QTest::addColumn<QString>("version");

    const QString factory = factorySocket();
    // Plain ASCII, so the expected socket is the same bytes read as Latin-1.
    const QByteArray hugePath = "/tmp/" + QByteArray(4 * 1024 * 1024, 'p');
    QByteArray junk(64 * 1024, '\0');
    // A fixed seed gives the same junk on every run, so a failure can be repeated.
    QRandomGenerator random(20260101);
    for (char &byte : junk)
        byte = static_cast<char>(random.bounded(256));

    // Nothing usable is read: factory socket, no env file, csh, and version 0 upgraded to 7.
    QTest::newRow("random bytes") << junk << factory << None << 0 << u"0 to 7"_s;
    QTest::newRow("random bytes after a good group")
        << QByteArray("[General]\nEnvFile=/tmp/e\nEnvShell=sh\nPrefVersion=7\n" + junk) << factory
        << u"/tmp/e"_s << 1 << u"unchanged"_s;
    // A value ends at a nul.
    QTest::newRow("nul bytes in values")
        << QByteArray("[General]\nEnvShell=s\0h\nPrefVersion=7\0\nEnvFile=/tmp/a\0b\n", 52)
        << factory << u"/tmp/a"_s << 0 << u"unchanged"_s;
    // The whole path is answered, with no length limit; an absent PrefVersion reads as 0.
    QTest::newRow("four-megabyte path")
        << QByteArray("[General]\nSocketPath=" + hugePath + "\n") << QString::fromLatin1(hugePath)
        << None << 0 << u"0 to 7"_s;
    // A number too big for an int reads as 0, just like an absent version.
    QTest::newRow("huge version number")
        << QByteArray("[General]\nPrefVersion=99999999999999999999999999\n") << factory << None << 0
        << u"0 to 7"_s;
    // Together with the next two rows: any text that is not wholly a whole number reads as version
    // 0.
    QTest::newRow("version not a whole number")
        << QByteArray("[General]\nPrefVersion=7.5\n") << factory << None << 0 << u"0 to 7"_s;
    QTest::newRow("version with words after it")
        << QByteArray("[General]\nPrefVersion=7 and more\n") << factory << None << 0 << u"0 to 7"_s;
    QTest::newRow("version as a list")
        << QByteArray("[General]\nPrefVersion=7, 7\n") << factory << None << 0 << u"0 to 7"_s;
    // Values that parse as non-text types: SocketPath, being present, reads as none instead of the
    // factory default, while the shell falls back to csh.
    QTest::newRow("values of other types")
        << QByteArray(
               "[General]\nSocketPath=@Point(1 2)\nEnvFile=@Rect(0 0 10 10)\nEnvShell=@Size(1 1)\n"
               "PrefVersion=@Point(7 7)\n")
        << None << None << 0 << u"0 to 7"_s;
    // QSettings reads @ByteArray as a byte array, not as a string, so the socket is none and the
    // shell is csh.
    QTest::newRow("byte arrays are not text")
        << QByteArray("[General]\nSocketPath=@ByteArray(/tmp/s)\nEnvShell=@ByteArray(sh)\n") << None
        << None << 0 << u"0 to 7"_s;
    // An empty variant counts as absent, so unlike the typed values above the socket takes the
    // factory default.
    QTest::newRow("empty variant")
        << QByteArray("[General]\nSocketPath=@Variant()\nEnvFile=@Variant()\nEnvShell=@Variant()\n"
                      "PrefVersion=@Variant()\n")
        << factory << None << 0 << u"0 to 7"_s;
    // A value that cannot be read back at all is as good as absent.
    QTest::newRow("variant of garbage bytes")
        << QByteArray("[General]\nSocketPath=\"@Variant(\\0\\0\\0\\x7f\\xff\\xff\\xff\\xff\\x1)\"\n"
                      "EnvFile=\"@Variant(\\0\\0\\0\\x2\\0\\xff)\"\nEnvShell=@Variant(zz)\n"
                      "PrefVersion=\"@Variant(\\0\\0\\0\\n\\0\\0\\0\\0\\x7)\"\n")
        << factory << None << 0 << u"0 to 7"_s;
    // A serialized variant whose content is a string counts as text just like a plain value; the
    // row expects shell 1.
    QTest::newRow("variant holding text")
        << QByteArray("[General]\nEnvShell=\"@Variant(\\0\\0\\0\\n\\0\\0\\0\\x4\\0s\\0h)\"\n")
        << factory << None << 1 << u"0 to 7"_s;
    // Only keys in [General] are read; the same keys under another section are ignored.
    QTest::newRow("keys outside the group")
        << QByteArray("[Other]\nSocketPath=/tmp/o\nEnvFile=/tmp/o\nEnvShell=sh\nPrefVersion=7\n")
        << factory << None << 0 << u"0 to 7"_s;
    // Malformed lines are skipped, and a key with no "=" is absent.
    QTest::newRow("sections without names and keys without values")
        << QByteArray("[]\n=\n=x\n[General]\nSocketPath\nEnvShell\n[\n") << factory << None << 0
        << u"0 to 7"_s;
    // Quotes keep ";" and ", " inside one string instead of making a list, and the hex escape is
    // resolved, giving /tmp/env.
    QTest::newRow("quoted and escaped text")
        << QByteArray(
               "[General]\nSocketPath=\"/tmp/a;b, c\"\nEnvFile=/tmp/\\x65nv\nEnvShell=\"sh\"\n")
        << u"/tmp/a;b, c"_s << u"/tmp/env"_s << 1 << u"0 to 7"_s;
    // The byte-order mark is skipped and CR LF line ends are accepted, so PrefVersion=7 needs no
    // upgrade.
    QTest::newRow("byte-order mark and CR LF")
        << QByteArray("\xef\xbb\xbf[General]\r\nEnvFile=/tmp/w\r\nEnvShell=sh\r\nPrefVersion=7\r\n")
        << factory << u"/tmp/w"_s << 1 << u"unchanged"_s;
}

void TestPrefsGarbage::fileIsReadByTheRules()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, socket);
    QFETCH(QString, envFile);
    QFETCH(int, shell);
    QFETCH(QString, version);
    {
        // The inner block closes the QFile before the store opens the same path.
        QFile out(m_file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(contents), contents.size());
    }
    // The parentheses keep the braced initializer's commas from splitting QCOMPARE's macro
    // arguments.
    QCOMPARE(readWithStore(m_file), (Answers{socket, envFile, shell, version}));
}

void TestPrefsGarbage::unusableFileReadsAsFactoryDefaults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder") << u"folder"_s;
    QTest::newRow("a link to itself") << u"loop"_s;
    QTest::newRow("a link to nothing") << u"dangling"_s;
    // Read without the capabilities that let root read any file.
    QTest::newRow("a file nobody may read") << u"unreadable"_s;
}

void TestPrefsGarbage::unusableFileReadsAsFactoryDefaults()
{
    QFETCH(QString, kind);
    const QByteArray contents = "[General]\nSocketPath=/tmp/s\nEnvFile=/tmp/e\nEnvShell=sh\n";
    if (kind == u"folder"_s) {
        // Makes a folder at the file's path, with a child so that it is not empty.
        QVERIFY(QDir().mkpath(m_file + u"/inside"_s));
    } else if (kind == u"loop"_s) {
        // A symbolic link that points to itself can never resolve.
        QVERIFY(QFile::link(m_file, m_file));
    } else if (kind == u"dangling"_s) {
        // The target lies inside a folder that does not exist.
        QVERIFY(QFile::link(m_dir->filePath(u"gone/Keyhaven.conf"_s), m_file));
    } else {
        QFile out(m_file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(contents);
        out.close();
        // Every permission bit is cleared, including the owner's; cleanup restores them.
        QVERIFY(out.setPermissions(QFileDevice::Permissions()));
    }
    // Lives until the end of the function, and only for the unreadable row; if the process can
    // still read the file, the row is skipped.
    std::optional<test::WithoutPermissionOverrides> asAnyUser;
    if (kind == u"unreadable"_s) {
        asAnyUser.emplace();
        if (!asAnyUser->permissionsApply())
            QSKIP("Permissions cannot be made to apply here");
    }

    // Every kind reads like having no file at all: factory socket, no env file, csh, and version 0
    // upgraded to 7.
    QCOMPARE(readWithStore(m_file), (Answers{factorySocket(), None, 0, u"0 to 7"_s}));

    // Setting values on it neither fails nor turns the folder into a file; what was set is
    // answered for the rest of the run.
    platform::UserDefaults defaults(m_file);
    // The empty BundleInfo does not matter here, since only setters and getters are used.
    PrefController store(defaults, platform::BundleInfo(), u"/opt/KeyhavenHelper.app"_s,
                         std::make_unique<session::XdgAutostart>(m_dir->filePath(u"autostart"_s)));
    store.setExplicitSocketPath(u"/tmp/set"_s);
    store.setAgentEnvironmentShell(1);
    QCOMPARE(store.explicitSocketPath().value_or(None), u"/tmp/set"_s);
    QCOMPARE(store.agentEnvironmentShell(), 1);
    // The folder is still a folder after both setters have run.
    if (kind == u"folder"_s)
        QVERIFY(QFileInfo(m_file + u"/inside"_s).isDir());
}

QTEST_GUILESS_MAIN(TestPrefsGarbage)
#include "tst_prefsgarbage.moc"
