/*
 * Tests how the preferences controller finds, adds and removes the application's own login item,
 * kept as desktop entries in an XDG autostart folder. initTestCase builds, once, a bundle folder
 * with an awkward name whose program records the path it was started as, plus a link to that
 * program on PATH, and it sets the current desktop to GNOME. init gives each test a fresh
 * temporary folder, and controllerWith builds the preferences and the controller around a kit:
 * either XdgAutostart on that folder, or RefusingKit, which wraps one and fails chosen calls. The
 * tests compare the folder's files after each call and, where gio or systemd's autostart generator
 * is installed, run them on the result.
 */
#include "platform/BundleInfo.h"
#include "platform/BundlePath.h"
#include "platform/UserDefaults.h"
#include "prefs/PrefController.h"
#include "session/LoginItems.h"
#include "session/XdgAutostart.h"
#include "support/FileSupport.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <unistd.h>

using namespace keyhaven;
using prefs::NotFoundIndex;
using prefs::PrefController;
using session::XdgAutostart;
using test::filesOf;
using test::writeFile;

namespace {

using Files = QMap<QString, QByteArray>;

// Extra lines come after Exec, so they stay in the same group. For example, entry("/usr/bin/true")
// is "[Desktop Entry]\nType=Application\nName=Some program\nExec=/usr/bin/true\n".
QByteArray entry(const QByteArray &exec, const QByteArray &extra = {})
{
    return "[Desktop Entry]\nType=Application\nName=Some program\nExec=" + exec + "\n" + extra;
}

// Answers like the real kit, except for the calls it is told to refuse.
class RefusingKit : public session::LoginItemsKit
{
public:
    // The wrapped kit works on the same folder, so any call that is not refused changes real files
    // that the test can inspect.
    explicit RefusingKit(const QString &dir) : m_real(dir) {}

    session::LoginItemList copyLoginItems() override
    {
        // A nonzero status with an empty list, the same shape as a failed listing of the real kit.
        if (refuseListing)
            return {-1, {}};
        return m_real.copyLoginItems();
    }
    int addURLAtEnd(const QUrl &url, bool hidden) override
    {
        // Adding is never refused; every URL is recorded, then passed on.
        added << url;
        return m_real.addURLAtEnd(url, hidden);
    }
    int remove(int index) override
    {
        // The index is recorded even when the removal is refused, so a test can see what the
        // controller asked for.
        removed << index;
        return refuseRemoval ? -1 : m_real.remove(index);
    }

    // Set by a test before the kit is handed to controllerWith; the test keeps a reference to read
    // added and removed afterwards.
    bool refuseListing = false;
    bool refuseRemoval = false;
    QList<QUrl> added;
    QList<int> removed;

private:
    XdgAutostart m_real;
};

} // namespace

class TestLoginItems : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void findsAddsAndRemovesOwnEntry_data();
    void findsAddsAndRemovesOwnEntry();
    void readsExecLikeTheDesktop_data();
    void readsExecLikeTheDesktop();
    void addedEntryStartsTheBundleProgram();
    void installedLinkInPathCountsAsTheBundle();
    void unreadableFolderCountsAsNoEntry();
    void failedListingStillAppends();
    void refusedRemovalStillFound();
    void defaultFolderIsInConfigHome();
    void windowTicksOnlyAnEntryThatStarts_data();
    void windowTicksOnlyAnEntryThatStarts();

private:
    PrefController &controllerWith(std::unique_ptr<session::LoginItemsKit> kit);
    // Inside the per-test folder, and not created by init: some tests need it to be missing or to
    // be a file.
    QString autostart() const { return m_dir->filePath(QStringLiteral("autostart")); }

    // The application's bundle in this test: a folder of the installed layout, holding a
    // program that notes each start in a file.
    QString m_bundle;
    // The bundle's program writes its $0 here, so a test can tell which file a launcher actually
    // ran.
    QString m_startedMarker;
    // Used as a TryExec target that must not count as an executable program.
    QString m_notExecutable;
    // Lives for the whole run, because the bundle and the bin link are made only once.
    QTemporaryDir m_install;
    // Held by pointer so that init can replace it, which deletes the previous test's folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<platform::UserDefaults> m_defaults;
    std::unique_ptr<PrefController> m_controller;
};

void TestLoginItems::initTestCase()
{
    QVERIFY(m_install.isValid());
    // A folder name with characters that the Exec line must quote.
    const QString lib = m_install.filePath(QStringLiteral("my $apps/it's \"here\""));
    m_bundle = lib + QStringLiteral("/KeyhavenHelper.app");
    m_startedMarker = m_install.filePath(QStringLiteral("started"));
    QVERIFY(QDir().mkpath(m_bundle));
    const QString program = m_bundle + QStringLiteral("/keyhaven");
    // The marker path is put in single quotes in the script; printf with %s writes $0 without a
    // trailing newline, so the marker can be compared with the program path exactly.
    QVERIFY(writeFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" +
                                   QFile::encodeName(m_startedMarker) + "'\n"));
    // The permissions are owner-only, including execute, so both the launchers and the PATH lookup
    // can run it.
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // bin/keyhaven, a link into the bundle, found through PATH.
    const QString bin = m_install.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QVERIFY(QFile::link(program, bin + QStringLiteral("/keyhaven")));
    // bin is put first, so a bare "keyhaven" resolves to the link before anything else on PATH.
    qputenv("PATH", QFile::encodeName(bin) + ':' + qgetenv("PATH"));
    m_notExecutable = m_install.filePath(QStringLiteral("not-executable"));
    QVERIFY(writeFile(m_notExecutable, "#!/bin/sh\n"));
    // The desktop that entries are read for.
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
}

void TestLoginItems::init()
{
    // The controller holds a reference to m_defaults, whose file is in the old m_dir, so both are
    // dropped before m_dir is replaced.
    m_controller.reset();
    m_defaults.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

PrefController &TestLoginItems::controllerWith(std::unique_ptr<session::LoginItemsKit> kit)
{
    // Preferences are kept in the per-test folder, so no test sees another test's settings.
    m_defaults =
        std::make_unique<platform::UserDefaults>(m_dir->filePath(QStringLiteral("p.conf")));
    // Preferences of this release: loading the window leaves the login items alone.
    m_defaults->setInteger(7, prefs::PrefVersionKey);
    // The bundle version "7" matches the stored preference version 7.
    m_controller = std::make_unique<PrefController>(
        *m_defaults, platform::BundleInfo({{platform::BundleVersionKey, QStringLiteral("7")}}),
        m_bundle, std::move(kit));
    return *m_controller;
}

// "index" is the position of the found entry among the listed entries, which are sorted by file
// name, or NotFoundIndex if there is none.
void TestLoginItems::findsAddsAndRemovesOwnEntry_data()
{
    QTest::addColumn<bool>("folderExists");
    QTest::addColumn<Files>("files");
    QTest::addColumn<int>("index");
    // File names of the folder after addToLoginItems and after removeFromLoginItems.
    QTest::addColumn<QStringList>("afterAdd");
    QTest::addColumn<QStringList>("afterRemove");

    const QByteArray ours = "/opt/KeyhavenHelper.app/keyhaven";
    const QByteArray other = entry("/usr/bin/true");

    QTest::newRow("no folder yet") << false << Files{} << int(NotFoundIndex)
                                   << QStringList{"keyhaven.desktop"} << QStringList{};
    QTest::newRow("empty list") << true << Files{} << int(NotFoundIndex)
                                << QStringList{"keyhaven.desktop"} << QStringList{};
    // a.desktop is another program's entry, listed at 0, so b.desktop is found at 1. c.desktop is
    // never removed. Because an entry was found, adding writes no new file.
    QTest::newRow("two entries, first one counts")
        << true
        << Files{{"a.desktop", other},
                 {"b.desktop", entry("/opt/one/KeyhavenHelper.app/keyhaven")},
                 {"c.desktop", entry("\"/opt/two/KeyhavenHelper.app/keyhaven\" --flag %u")}}
        << 1 << QStringList{"a.desktop", "b.desktop", "c.desktop"}
        << QStringList{"a.desktop", "c.desktop"};
    // The entry is found even though its bundle is in another folder, so adding writes nothing.
    QTest::newRow("entry in another folder")
        << true << Files{{"old.desktop", entry("/home/u/Apps/KeyhavenHelper.app/keyhaven")}} << 0
        << QStringList{"old.desktop"} << QStringList{};
    // The bundle name is compared with its letter case kept, so this entry is not ours and a new
    // keyhaven.desktop is written.
    QTest::newRow("name differing in letter case")
        << true << Files{{"x.desktop", entry("/opt/KeyHavenHelper.app/keyhaven")}}
        << int(NotFoundIndex) << QStringList{"keyhaven.desktop", "x.desktop"}
        << QStringList{"x.desktop"};
    // When keyhaven.desktop belongs to another program, the new entry goes to keyhaven-2.desktop.
    QTest::newRow("own file name taken by another program")
        << true << Files{{"keyhaven.desktop", other}} << int(NotFoundIndex)
        << QStringList{"keyhaven-2.desktop", "keyhaven.desktop"} << QStringList{"keyhaven.desktop"};
    // The garbage, hidden, Latin-1, Exec-less and Link entries, and the .txt file, are not listed.
    // That leaves 5-other at 0 and 6-ours at 1, and only 6-ours is removed.
    QTest::newRow("positions count listed entries only")
        << true
        << Files{{"0-garbage.desktop", "this is not a desktop entry\n"},
                 {"1-hidden.desktop", entry(ours, "Hidden=true\n")},
                 {"2-latin1.desktop", entry(ours, "Comment=caf\xe9\n")},
                 {"3-no-exec.desktop", "[Desktop Entry]\nType=Application\nName=x\n"},
                 {"4-link.desktop", entry(ours, "Type=Link\n").replace("Application", "Link")},
                 {"5-other.desktop", other},
                 {"6-ours.desktop", entry(ours)},
                 {"not-an-entry.txt", entry(ours)}}
        << 1 << QStringList{"0-garbage.desktop", "1-hidden.desktop", "2-latin1.desktop",
                            "3-no-exec.desktop", "4-link.desktop",   "5-other.desktop",
                            "6-ours.desktop",    "not-an-entry.txt"}
        << QStringList{"0-garbage.desktop", "1-hidden.desktop", "2-latin1.desktop",
                       "3-no-exec.desktop", "4-link.desktop",   "5-other.desktop",
                       "not-an-entry.txt"};
    // Entries that the desktop does not start are no login items; they stay as they are. (One
    // that the desktop's settings switched off is switched back on when the box is ticked: see
    // windowTicksOnlyAnEntryThatStarts.)
    const QStringList switchedOffThenAdded{"keyhaven-2.desktop", "keyhaven.desktop"};
    const QStringList switchedOffKept{"keyhaven.desktop"};
    // Each such row has keyhaven.desktop run our program but be skipped on this desktop: it is not
    // found, a keyhaven-2.desktop is added, and the original is kept on removal.
    const auto notStarted = [&](const char *name, const QByteArray &extra) {
        QTest::newRow(name) << true << Files{{"keyhaven.desktop", entry(ours, extra)}}
                            << int(NotFoundIndex) << switchedOffThenAdded << switchedOffKept;
    };
    notStarted("only shown in another desktop", "OnlyShowIn=KDE;XFCE;\n");
    // GNOME is one of the names in XDG_CURRENT_DESKTOP, so NotShowIn=GNOME excludes this entry.
    notStarted("not shown in this desktop", "NotShowIn=KDE;GNOME;\n");
    notStarted("TryExec not in PATH", "TryExec=no-such-program-kh\n");
    notStarted("TryExec not executable", "TryExec=" + QFile::encodeName(m_notExecutable) + "\n");
    // OnlyShowIn matches GNOME, and TryExec=sh is found on PATH, so this entry is found at 0.
    QTest::newRow("started on this desktop")
        << true
        << Files{{"keyhaven.desktop",
                  entry(ours, "X-GNOME-Autostart-enabled=true\nOnlyShowIn=GNOME;\nTryExec=sh\n")}}
        << 0 << QStringList{"keyhaven.desktop"} << QStringList{};
    // An Exec program that cannot be found in PATH does not count as ours.
    QTest::newRow("program not found in PATH")
        << true << Files{{"gone.desktop", entry("no-such-program-kh")}} << int(NotFoundIndex)
        << QStringList{"gone.desktop", "keyhaven.desktop"} << QStringList{"gone.desktop"};
}

void TestLoginItems::findsAddsAndRemovesOwnEntry()
{
    QFETCH(bool, folderExists);
    QFETCH(Files, files);
    QFETCH(int, index);
    QFETCH(QStringList, afterAdd);
    QFETCH(QStringList, afterRemove);

    // Each operation starts from the same folder.
    const auto prepare = [&] {
        QDir(autostart()).removeRecursively();
        if (folderExists && !QDir().mkpath(autostart()))
            return false;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (!writeFile(autostart() + QLatin1Char('/') + it.key(), it.value()))
                return false;
        }
        return true;
    };

    QVERIFY(prepare());
    PrefController &controller = controllerWith(std::make_unique<XdgAutostart>(autostart()));
    QCOMPARE(controller.loginItemIndex(), index);

    controller.addToLoginItems();
    const Files added = filesOf(autostart());
    QCOMPARE(added.keys(), afterAdd);
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QCOMPARE(added.value(it.key()), it.value()); // others' entries untouched
    // After adding, an entry is always found. When one existed before, it is the same one, at the
    // same index.
    QVERIFY(controller.loginItemIndex() != NotFoundIndex);
    if (index != int(NotFoundIndex))
        QCOMPARE(controller.loginItemIndex(), index);

    QVERIFY(prepare());
    // The call returns true only when there was an entry to remove.
    QCOMPARE(controller.removeFromLoginItems(), index != int(NotFoundIndex));
    const Files removed = filesOf(autostart());
    QCOMPARE(removed.keys(), afterRemove);
    // Every file left behind is byte-identical to the one written before.
    for (auto it = removed.cbegin(); it != removed.cend(); ++it)
        QCOMPARE(it.value(), files.value(it.key()));
}

void TestLoginItems::readsExecLikeTheDesktop_data()
{
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QString>("program");

    QTest::newRow("plain") << QStringLiteral("/opt/a/keyhaven")
                           << QStringLiteral("/opt/a/keyhaven");
    QTest::newRow("arguments and field codes")
        << QStringLiteral("  /opt/a/keyhaven --x %U") << QStringLiteral("/opt/a/keyhaven");
    QTest::newRow("quoted with space") << QStringLiteral("\"/opt/my apps/keyhaven\" %f")
                                       << QStringLiteral("/opt/my apps/keyhaven");
    // Quote-level escapes of ", `, $ and \ after the string-level escape of the backslash.
    QTest::newRow("quoted escapes")
        << QStringLiteral(R"("/o/\\"q\\` \\$x \\\\b")") << QStringLiteral(R"(/o/"q` $x \b)");
    QTest::newRow("string escape \\s")
        << QStringLiteral(R"("/opt/a\sb" x)") << QStringLiteral("/opt/a b");
    QTest::newRow("percent") << QStringLiteral("/opt/100%%/k") << QStringLiteral("/opt/100%/k");
    // programOfExec gives no value for an unclosed quote or a blank Exec, which value_or turns
    // into an empty string.
    QTest::newRow("unclosed quote") << QStringLiteral("\"/opt/a") << QString();
    QTest::newRow("empty") << QStringLiteral("   ") << QString();
}

void TestLoginItems::readsExecLikeTheDesktop()
{
    QFETCH(QString, exec);
    QFETCH(QString, program);
    QCOMPARE(XdgAutostart::programOfExec(exec).value_or(QString()), program);
    if (!program.isEmpty())
        QCOMPARE(XdgAutostart::programOfExec(XdgAutostart::execForProgram(program)), program);
}

void TestLoginItems::addedEntryStartsTheBundleProgram()
{
    PrefController &controller = controllerWith(std::make_unique<XdgAutostart>(autostart()));
    // The folder does not exist yet; adding creates it along with keyhaven.desktop.
    controller.addToLoginItems();
    const QString file = autostart() + QStringLiteral("/keyhaven.desktop");
    QVERIFY(QFileInfo::exists(file));
    QCOMPARE(controller.loginItemIndex(), 0);
    const session::LoginItemList list = XdgAutostart(autostart()).copyLoginItems();
    QCOMPARE(list.status, 0);
    QCOMPARE(list.items.size(), 1);
    // The listed item is the bundle folder, not the program inside it.
    QCOMPARE(list.items.at(0).url, QUrl::fromLocalFile(m_bundle));

    // GLib's reader, the one GNOME's session uses for autostart entries, runs the program in the
    // bundle, however odd the bundle's folder name.
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (gio.isEmpty())
        QSKIP("gio is not installed");
    // An old marker is removed first, so it cannot make the check pass.
    QFile::remove(m_startedMarker);
    QProcess launch;
    launch.start(gio, {QStringLiteral("launch"), file});
    QVERIFY(launch.waitForFinished());
    QCOMPARE(launch.readAllStandardError(), QByteArray());
    QCOMPARE(launch.exitCode(), 0);
    // gio may return before the program has run, so the test waits up to ten seconds for the
    // marker.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(m_startedMarker).size() > 0, 10000);
    QFile marker(m_startedMarker);
    QVERIFY(marker.open(QIODevice::ReadOnly));
    // The exact path shows that the Exec quoting of the odd folder name survived the launch.
    QCOMPARE(QFile::decodeName(marker.readAll()), m_bundle + QStringLiteral("/keyhaven"));
}

void TestLoginItems::installedLinkInPathCountsAsTheBundle()
{
    // An entry made from the installed menu file names the program by name only; the name is
    // looked up in PATH, where bin/keyhaven links into the bundle.
    QVERIFY(QDir().mkpath(autostart()));
    QVERIFY(writeFile(autostart() + QStringLiteral("/keyhaven.desktop"), entry("keyhaven")));
    // The link in bin resolves to the canonical path of the bundle.
    QCOMPARE(platform::bundlePathForExecutable(m_install.filePath(QStringLiteral("bin/keyhaven"))),
             QFileInfo(m_bundle).canonicalFilePath());
    PrefController &controller = controllerWith(std::make_unique<XdgAutostart>(autostart()));
    QCOMPARE(controller.loginItemIndex(), 0);
    // The existing entry was found, so adding writes no second file.
    controller.addToLoginItems();
    QCOMPARE(filesOf(autostart()).keys(), QStringList{"keyhaven.desktop"});
}

void TestLoginItems::unreadableFolderCountsAsNoEntry()
{
    // A file where the folder should be: nothing can be listed, added or removed.
    QVERIFY(writeFile(autostart(), "not a folder\n"));
    XdgAutostart kit(autostart());
    QVERIFY(kit.copyLoginItems().status != 0);
    // All three calls fail with a nonzero status when the path is a file.
    QVERIFY(kit.addURLAtEnd(QUrl::fromLocalFile(m_bundle), false) != 0);
    QVERIFY(kit.remove(0) != 0);
    PrefController &controller = controllerWith(std::make_unique<XdgAutostart>(autostart()));
    QCOMPARE(controller.loginItemIndex(), int(NotFoundIndex));
    QVERIFY(!controller.removeFromLoginItems());
    controller.addToLoginItems();
    // Adding does not replace the file with a folder.
    QVERIFY(QFileInfo(autostart()).isFile());

    // A folder that may not be read, even by root.
    QVERIFY(QFile::remove(autostart()));
    QVERIFY(QDir().mkpath(autostart()));
    QVERIFY(writeFile(autostart() + QStringLiteral("/a.desktop"),
                      entry("/opt/KeyhavenHelper.app/keyhaven")));
    // The folder can be written to and entered, but its listing cannot be read.
    QVERIFY(QFile::setPermissions(autostart(), QFile::WriteOwner | QFile::ExeOwner));
    {
        test::WithoutPermissionOverrides asAnyUser;
        if (!asAnyUser.permissionsApply())
            QSKIP("Permissions cannot be made to apply here");
        // The real kit reports the errno of the failed read.
        QCOMPARE(kit.copyLoginItems().status, EACCES);
        QCOMPARE(controller.loginItemIndex(), int(NotFoundIndex));
        QVERIFY(!controller.removeFromLoginItems());
    }
    // Read permission is restored, so the folder can be listed, and a.desktop is shown to be
    // untouched.
    QVERIFY(
        QFile::setPermissions(autostart(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QCOMPARE(filesOf(autostart()).keys(), QStringList{"a.desktop"});
}

void TestLoginItems::failedListingStillAppends()
{
    QVERIFY(QDir().mkpath(autostart()));
    QVERIFY(writeFile(autostart() + QStringLiteral("/keyhaven.desktop"),
                      entry("/opt/KeyhavenHelper.app/keyhaven")));
    auto kit = std::make_unique<RefusingKit>(autostart());
    RefusingKit &refusing = *kit;
    // Every listing fails, although keyhaven.desktop would match.
    refusing.refuseListing = true;
    PrefController &controller = controllerWith(std::move(kit));

    QCOMPARE(controller.loginItemIndex(), int(NotFoundIndex));
    QVERIFY(!controller.removeFromLoginItems());
    // With no index found, removal never calls the kit.
    QCOMPARE(refusing.removed, QList<int>());
    controller.addToLoginItems();
    QCOMPARE(refusing.added, QList<QUrl>{QUrl::fromLocalFile(m_bundle)});
    // Adding still calls addURLAtEnd once, and the existing keyhaven.desktop forces
    // keyhaven-2.desktop.
    QCOMPARE(filesOf(autostart()).keys(), (QStringList{"keyhaven-2.desktop", "keyhaven.desktop"}));
}

void TestLoginItems::refusedRemovalStillFound()
{
    QVERIFY(QDir().mkpath(autostart()));
    QVERIFY(writeFile(autostart() + QStringLiteral("/a.desktop"), entry("/usr/bin/true")));
    QVERIFY(writeFile(autostart() + QStringLiteral("/b.desktop"),
                      entry("/opt/KeyhavenHelper.app/keyhaven")));
    auto kit = std::make_unique<RefusingKit>(autostart());
    RefusingKit &refusing = *kit;
    refusing.refuseRemoval = true;
    PrefController &controller = controllerWith(std::move(kit));

    // The entry is found at 1, so the call returns true even though the kit refuses the removal.
    QVERIFY(controller.removeFromLoginItems());
    QCOMPARE(refusing.removed, QList<int>{1});
    // Nothing was deleted, so the entry is still found at the same position.
    QCOMPARE(controller.loginItemIndex(), 1);
}

void TestLoginItems::defaultFolderIsInConfigHome()
{
    // The fixture points XDG_CONFIG_HOME into its temporary home.
    QCOMPARE(XdgAutostart().directory(),
             QFile::decodeName(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/autostart"));
}

void TestLoginItems::windowTicksOnlyAnEntryThatStarts_data()
{
    // existingAfter is "kept" when the file must be byte-identical after the save.
    QTest::addColumn<QByteArray>("extra"); // added to Keyhaven's existing entry
    QTest::addColumn<bool>("otherBundle"); // the entry starts a bundle of the name elsewhere
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QStringList>("afterSave"); // with the box ticked
    // What the save made of the existing entry: "kept", or "switched on" (nothing switches it off
    // any more, and it starts the running bundle's program).
    QTest::addColumn<QString>("existingAfter");
    // The units that systemd's autostart generator makes of the folder after the save.
    QTest::addColumn<QStringList>("units");

    const QStringList one{"keyhaven.desktop"};
    const QStringList two{"keyhaven-2.desktop", "keyhaven.desktop"};
    const QStringList oneUnit{"app-keyhaven@autostart.service"};
    QTest::newRow("started") << QByteArray() << false << true << one << "kept" << oneUnit;
    QTest::newRow("switched off by the desktop")
        << QByteArray("X-GNOME-Autostart-enabled=false\n") << false << false << one << "switched on"
        << oneUnit;
    QTest::newRow("switched off, with a comment and a translation")
        << QByteArray("# set by the desktop\nX-GNOME-Autostart-enabled=false\nName[de]=Programm\n")
        << false << false << one << "switched on" << oneUnit;
    QTest::newRow("deleted by the desktop")
        << QByteArray("Hidden=true\n") << false << false << one << "switched on" << oneUnit;
    QTest::newRow("deleted, as a number, and switched off")
        << QByteArray("Hidden=1\nX-GNOME-Autostart-enabled=false\n") << false << false << one
        << "switched on" << oneUnit;
    QTest::newRow("switched off, a bundle of the name elsewhere")
        << QByteArray("X-GNOME-Autostart-enabled=false\n") << true << false << one << "switched on"
        << oneUnit;
    // Not the desktop's settings: this desktop would not start it anyway, so a new one is added.
    QTest::newRow("another desktop's")
        << QByteArray("OnlyShowIn=KDE;\n") << false << false << two << "kept"
        << QStringList{"app-keyhaven@autostart.service", "app-keyhaven\\x2d2@autostart.service"};
}

void TestLoginItems::windowTicksOnlyAnEntryThatStarts()
{
    QFETCH(QByteArray, extra);
    QFETCH(bool, otherBundle);
    QFETCH(bool, ticked);
    QFETCH(QStringList, afterSave);
    QFETCH(QString, existingAfter);
    QFETCH(QStringList, units);

    QVERIFY(QDir().mkpath(autostart()));
    const QString program = m_bundle + QStringLiteral("/keyhaven");
    const QString startedProgram =
        otherBundle ? QStringLiteral("/opt/KeyhavenHelper.app/keyhaven") : program;
    // Exec is written with execForProgram, the same form the controller writes.
    const QByteArray existing = entry(XdgAutostart::execForProgram(startedProgram).toUtf8(), extra);
    const QString entryFile = autostart() + QStringLiteral("/keyhaven.desktop");
    QVERIFY(writeFile(entryFile, existing));
    // Owner-only read and write, so the test can check that a rewrite keeps the permissions.
    QVERIFY(QFile::setPermissions(entryFile, QFile::ReadOwner | QFile::WriteOwner));
    PrefController &controller = controllerWith(std::make_unique<XdgAutostart>(autostart()));
    auto *box = controller.window()->findChild<QCheckBox *>(QStringLiteral("loginItemCheckbox"));
    QVERIFY(box != nullptr);
    // The box starts ticked only when the existing entry would start on this desktop.
    QCOMPARE(box->isChecked(), ticked);

    box->setChecked(true);
    controller.savePrefs();
    const Files after = filesOf(autostart());
    QCOMPARE(after.keys(), afterSave);
    const QByteArray entryAfter = after.value(QStringLiteral("keyhaven.desktop"));
    if (existingAfter == QLatin1String("kept")) {
        QCOMPARE(entryAfter, existing);
    } else {
        QVERIFY2(!entryAfter.contains("Hidden") && !entryAfter.contains("X-GNOME-Autostart"),
                 entryAfter.constData());
        // Takes the value of the first Exec line and checks that it now names the running bundle's
        // program.
        QCOMPARE(XdgAutostart::programOfExec(QString::fromUtf8(entryAfter)
                                                 .section(QStringLiteral("\nExec="), 1, 1)
                                                 .section(QLatin1Char('\n'), 0, 0)),
                 std::optional(program));
        // The rest of the user's entry stays.
        for (const QByteArray &line : existing.split('\n')) {
            if (!line.startsWith("Hidden") && !line.startsWith("X-GNOME") &&
                !line.startsWith("Exec"))
                QVERIFY2(entryAfter.contains(line), line.constData());
        }
        QCOMPARE(QFileInfo(entryFile).permissions() & ~QFile::Permissions(0x0f00),
                 QFile::ReadOwner | QFile::WriteOwner);
    }
    // Keyhaven now starts at login, and the window says so.
    QVERIFY(controller.loginItemIndex() != NotFoundIndex);
    // Once the window is shown again, the box reflects the saved entry.
    controller.makeKeyAndOrderFront();
    QVERIFY(box->isChecked());

    // What systemd's autostart generator (as a session without GNOME's own starter uses it)
    // makes of the folder: one start of Keyhaven.
    const QString generator =
        QStringLiteral("/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator");
    if (!QFileInfo(generator).isExecutable())
        QSKIP("systemd's autostart generator is not installed");
    const QString output = m_dir->filePath(QStringLiteral("generated"));
    const QString noSystemFolder = m_dir->filePath(QStringLiteral("no-system-entries"));
    QVERIFY(QDir().mkpath(output));
    QProcess run;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The generator reads only the test's folder; XDG_CONFIG_DIRS points at a folder that is never
    // created, so no system-wide entries add units.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->path());
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), noSystemFolder);
    run.setProcessEnvironment(environment);
    // The generator takes three output folders; all are the same here, so every unit it makes
    // lands in one place.
    run.start(generator, {output, output, output});
    QVERIFY(run.waitForFinished());
    QCOMPARE(run.exitCode(), 0);
    // The names are sorted, so the comparison does not depend on the order of the listing.
    QStringList made = QDir(output).entryList({QStringLiteral("*.service")}, QDir::Files);
    made.sort();
    QCOMPARE(made, units);
}

QTEST_MAIN(TestLoginItems)
#include "tst_loginitems.moc"
