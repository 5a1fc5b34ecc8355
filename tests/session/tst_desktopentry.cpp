/*
 * Tests DesktopEntry's reading of entry text and files, its list of current desktops from
 * XDG_CURRENT_DESKTOP, and the writing of new entries beside existing ones. Each reading case goes
 * through describe(), which reduces an entry to its type, its program and whether it runs on the
 * given desktops. One expected string therefore covers parsing, Exec unquoting and the show and
 * hide rules together. initTestCase makes a file and a folder that exist but cannot be run, for
 * the TryExec rows, and sets a German locale for the rest of the run. The writing case builds text
 * with desktopEntryText, stores it with createDesktopEntry, then loads it back to check that the
 * program survives.
 */
#include "session/DesktopEntry.h"
#include "support/FileSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <sys/stat.h>

using keyhaven::session::CreatedEntry;
using keyhaven::session::createDesktopEntry;
using keyhaven::session::DesktopEntry;
using keyhaven::session::desktopEntryText;
using keyhaven::session::NewApplicationEntry;
using keyhaven::test::filesOf;
using keyhaven::test::writeFile;

namespace {

using Files = QMap<QString, QByteArray>;

// A minimal entry that runs. Any extra lines land inside the Desktop Entry group, so keys added by
// a row belong to that group. Exec carries an argument and a field code, and the expected program
// "/opt/a/keyhaven" shows that only the first word counts as the program.
QByteArray app(const QByteArray &extra = {})
{
    return "[Desktop Entry]\nType=Application\nName=A\nExec=/opt/a/keyhaven --x %U\n" + extra;
}

// What the desktop would make of an entry: "none" for no entry, else its type, its program and
// whether it starts.
QString describe(const std::optional<DesktopEntry> &entry, const QStringList &desktops)
{
    // An absent entry reads "none" and an entry without a program shows "-", so a file with no
    // Exec describes as "Application - runs".
    if (!entry)
        return QStringLiteral("none");
    return QStringLiteral("%1 %2 %3")
        .arg(entry->type(), entry->program().value_or(QStringLiteral("-")),
             entry->runsOn(desktops) ? QStringLiteral("runs") : QStringLiteral("stays"));
}

} // namespace

class TestDesktopEntry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void readsLikeTheDesktop_data();
    void readsLikeTheDesktop();
    void loadsOnlyRegularFiles_data();
    void loadsOnlyRegularFiles();
    void currentDesktops_data();
    void currentDesktops();
    void createsNewEntryBesideOthers_data();
    void createsNewEntryBesideOthers();

private:
    // Holds every file for the whole run. The data functions read m_notExecutable and m_folder,
    // which only initTestCase fills, and QtTest calls initTestCase before any data function.
    QTemporaryDir m_dir;
    QString m_notExecutable;
    QString m_folder;
};

void TestDesktopEntry::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_notExecutable = m_dir.filePath(QStringLiteral("not-executable"));
    QVERIFY(writeFile(m_notExecutable, "#!/bin/sh\n"));
    // Owner read and write only, with no execute bit: the file exists, yet a TryExec naming it
    // must still give "stays".
    QVERIFY(QFile::setPermissions(m_notExecutable, QFile::ReadOwner | QFile::WriteOwner));
    m_folder = m_dir.filePath(QStringLiteral("folder"));
    QVERIFY(QDir().mkpath(m_folder));
    // A translated key must not win, whatever the locale.
    qputenv("LANGUAGE", "de");
    // These stay set for every later test, so the "translated keys" row always runs under a German
    // locale.
    qputenv("LC_ALL", "de_DE.UTF-8");
}

void TestDesktopEntry::readsLikeTheDesktop_data()
{
    QTest::addColumn<QByteArray>("text");
    // Split at ':' with empty parts skipped, so "" means that no desktop is known.
    QTest::addColumn<QString>("desktops"); // as XDG_CURRENT_DESKTOP has them
    QTest::addColumn<QString>("expected");

    const QString ours = QStringLiteral("Application /opt/a/keyhaven runs");
    const QString kept = QStringLiteral("Application /opt/a/keyhaven stays");

    QTest::newRow("plain") << app() << "GNOME" << ours;
    QTest::newRow("empty file") << QByteArray() << ""
                                << "none";
    QTest::newRow("not a key file") << QByteArray("this is no entry\n") << ""
                                    << "none";
    // One byte that is not valid UTF-8 rejects the whole entry rather than that single value.
    QTest::newRow("not UTF-8") << app("Comment=caf\xe9\n") << ""
                               << "none";
    QTest::newRow("NUL byte") << app("Comment=a").append('\0').append("b\n") << ""
                              << "none";
    // The Desktop Entry group must come first, with no key before it; otherwise load yields no
    // entry at all.
    QTest::newRow("another group first") << QByteArray("[Other]\nX=1\n").append(app()) << ""
                                         << "none";
    QTest::newRow("key before the group") << QByteArray("X=1\n").append(app()) << ""
                                          << "none";
    // Comments and blank lines are skipped, and the Exec in a later action group does not replace
    // the entry's own Exec.
    QTest::newRow("comments, blanks, other groups")
        << QByteArray("# made by hand\n\n").append(app("\n[Desktop Action x]\nExec=/other\n")) << ""
        << ours;
    // With LANGUAGE=de set, the [de] keys are still ignored: the program stays /opt/a/keyhaven,
    // Hidden[de] hides nothing, and Type[de] does not turn the entry into a Link.
    QTest::newRow("translated keys")
        << QByteArray("[Desktop Entry]\nType=Application\nExec[de]=/de/prog\n"
                      "Exec=/opt/a/keyhaven\nHidden[de]=true\nType[de]=Link\n")
        << "" << ours;
    QTest::newRow("link") << app().replace("Application", "Link") << ""
                          << QStringLiteral("Link /opt/a/keyhaven runs");
    QTest::newRow("no Exec") << QByteArray("[Desktop Entry]\nType=Application\n") << ""
                             << "Application - runs";
    QTest::newRow("Exec of field codes only")
        << QByteArray("[Desktop Entry]\nType=Application\nExec= %U %f\n") << ""
        << "Application - runs";
    QTest::newRow("Exec unclosed quote")
        << QByteArray("[Desktop Entry]\nType=Application\nExec=\"/opt/a b\n") << ""
        << "Application - runs";
    QTest::newRow("Exec quoted, escaped, percent")
        << QByteArray("[Desktop Entry]\nType=Application\n"
                      "Exec=\"/opt/my\\sapps/100%%/\\\\$k\" %u\n")
        << "" << QStringLiteral("Application /opt/my apps/100%/$k runs");

    // Deleted or switched off by the desktop.
    QTest::newRow("Hidden=true") << app("Hidden=true\n") << "GNOME" << kept;
    QTest::newRow("Hidden=false") << app("Hidden=false\n") << "GNOME" << ours;
    // Hidden takes effect only for "true", so a value that is not a boolean leaves the entry
    // running.
    QTest::newRow("Hidden not a boolean") << app("Hidden=yes\n") << "GNOME" << ours;
    QTest::newRow("switched off") << app("X-GNOME-Autostart-enabled=false\n") << "GNOME" << kept;
    QTest::newRow("switched on") << app("X-GNOME-Autostart-enabled=true\n") << "GNOME" << ours;
    // The reverse of Hidden: the switch keeps the entry running only when it says "true" or is
    // absent, so "no" stops it.
    QTest::newRow("switch not a boolean")
        << app("X-GNOME-Autostart-enabled=no\n") << "GNOME" << kept;

    // Desktops.
    QTest::newRow("only in this desktop") << app("OnlyShowIn=KDE;GNOME;\n") << "GNOME" << ours;
    QTest::newRow("only in another desktop") << app("OnlyShowIn=KDE;\n") << "GNOME" << kept;
    // With no desktop known, OnlyShowIn keeps the entry from running while NotShowIn does not.
    QTest::newRow("only in one, no desktop known") << app("OnlyShowIn=GNOME;\n") << "" << kept;
    QTest::newRow("only in one of the names")
        << app("OnlyShowIn=GNOME;\n") << "ubuntu:GNOME" << ours;
    QTest::newRow("not in this desktop") << app("NotShowIn=GNOME;\n") << "GNOME" << kept;
    QTest::newRow("not in another desktop") << app("NotShowIn=KDE;\n") << "GNOME" << ours;
    QTest::newRow("not in one, no desktop known") << app("NotShowIn=GNOME;\n") << "" << ours;
    QTest::newRow("desktop names are exact") << app("NotShowIn=gnome;\n") << "GNOME" << ours;
    // The desktop names are checked in order and the first one listed by either key decides. With
    // GNOME:KDE, GNOME matches NotShowIn before KDE can match OnlyShowIn.
    QTest::newRow("first name decides, not shown")
        << app("OnlyShowIn=KDE;\nNotShowIn=GNOME;\n") << "GNOME:KDE" << kept;
    QTest::newRow("first name decides, shown")
        << app("OnlyShowIn=KDE;\nNotShowIn=GNOME;\n") << "KDE:GNOME" << ours;

    // TryExec.
    QTest::newRow("TryExec in PATH") << app("TryExec=sh\n") << "" << ours;
    QTest::newRow("TryExec path") << app("TryExec=/bin/sh\n") << "" << ours;
    QTest::newRow("TryExec empty") << app("TryExec=\n") << "" << ours;
    QTest::newRow("TryExec not in PATH") << app("TryExec=no-such-program-kh\n") << "" << kept;
    QTest::newRow("TryExec missing path") << app("TryExec=/no/such/program\n") << "" << kept;
    QTest::newRow("TryExec not executable")
        << app("TryExec=" + QFile::encodeName(m_notExecutable) + "\n") << "" << kept;
    QTest::newRow("TryExec a folder")
        << app("TryExec=" + QFile::encodeName(m_folder) + "\n") << "" << kept;
}

void TestDesktopEntry::readsLikeTheDesktop()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, desktops);
    QFETCH(QString, expected);

    // SkipEmptyParts turns an empty column into an empty list, not into a list holding one empty
    // name.
    const QStringList names = desktops.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QCOMPARE(describe(DesktopEntry::fromData(text), names), expected);
    // The same from a file.
    const QString path = m_dir.filePath(QStringLiteral("entry.desktop"));
    // Every row overwrites the same path, so load sees only this row's text.
    QVERIFY(writeFile(path, text));
    QCOMPARE(describe(DesktopEntry::load(path), names), expected);
}

void TestDesktopEntry::loadsOnlyRegularFiles_data()
{
    QTest::addColumn<std::function<bool(const QString &)>>("make");
    QTest::addColumn<QString>("expected");

    using Make = std::function<bool(const QString &)>;
    // 1 << 20 is 1048576 bytes. Together with app() around it, the file passes a megabyte and must
    // not load.
    const QByteArray padding(1 << 20, '#');
    QTest::newRow("entry") << Make([](const QString &p) { return writeFile(p, app()); })
                           << "Application /opt/a/keyhaven runs";
    QTest::newRow("missing") << Make([](const QString &) { return true; }) << "none";
    QTest::newRow("folder") << Make([](const QString &p) { return QDir().mkpath(p); }) << "none";
    // Nobody writes into it: reading it would never end.
    QTest::newRow("FIFO") << Make([](const QString &p) {
        return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0;
    }) << "none";
    // The symbolic link is followed: a link to a regular file loads like the file itself.
    QTest::newRow("link to an entry") << Make([this](const QString &p) {
        const QString target = m_dir.filePath(QStringLiteral("target"));
        return writeFile(target, app()) && QFile::link(target, p);
    }) << "Application /opt/a/keyhaven runs";
    QTest::newRow("larger than a megabyte")
        << Make([padding](const QString &p) { return writeFile(p, app("#" + padding + "\n")); })
        << "none";
}

void TestDesktopEntry::loadsOnlyRegularFiles()
{
    QFETCH(std::function<bool(const QString &)>, make);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("x.desktop"));
    QVERIFY(make(path));
    // No desktop names are given, so an entry without show rules still reads "runs".
    QCOMPARE(describe(DesktopEntry::load(path), {}), expected);
}

void TestDesktopEntry::currentDesktops_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("unset") << QByteArray() << QStringList();
    QTest::newRow("one") << QByteArray("KDE") << QStringList{"KDE"};
    QTest::newRow("several, in order")
        << QByteArray("ubuntu:GNOME") << QStringList{"ubuntu", "GNOME"};
    // Leading, trailing and doubled colons produce no empty desktop names.
    QTest::newRow("empty parts") << QByteArray(":X-Cinnamon::") << QStringList{"X-Cinnamon"};
}

void TestDesktopEntry::currentDesktops()
{
    QFETCH(QByteArray, variable);
    QFETCH(QStringList, names);

    if (variable.isNull())
        qunsetenv("XDG_CURRENT_DESKTOP");
    else
        qputenv("XDG_CURRENT_DESKTOP", variable);
    QCOMPARE(DesktopEntry::currentDesktops(), names);
    // Unset again so that later tests do not inherit this row's value.
    qunsetenv("XDG_CURRENT_DESKTOP");
}

void TestDesktopEntry::createsNewEntryBesideOthers_data()
{
    QTest::addColumn<Files>("before");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("created");

    const QString plain = QStringLiteral("/opt/KeyhavenHelper.app/keyhaven");
    QTest::newRow("empty folder") << Files{} << plain << "keyhaven.desktop";
    // The existing file keeps its content, and the new name moves on to -2, then -3 as the next
    // row shows.
    QTest::newRow("name taken") << Files{{"keyhaven.desktop", "mine\n"}} << plain
                                << "keyhaven-2.desktop";
    QTest::newRow("two names taken")
        << Files{{"keyhaven.desktop", "a\n"}, {"keyhaven-2.desktop", "b\n"}} << plain
        << "keyhaven-3.desktop";
    // Dollar, quotes, backslash, percent and a tab all have to come back unchanged through load at
    // the end of the test.
    QTest::newRow("program needing quotes and escapes")
        << Files{} << QStringLiteral("/opt/my $apps/it's \"here\"\\ 100%/tab\there/keyhaven")
        << "keyhaven.desktop";
    QTest::newRow("program with a leading space")
        << Files{} << QStringLiteral(" odd/keyhaven") << "keyhaven.desktop";
    // Written into a folder that does not exist.
    QTest::newRow("no folder") << Files{} << plain << QString();
}

void TestDesktopEntry::createsNewEntryBesideOthers()
{
    QFETCH(Files, before);
    QFETCH(QString, program);
    QFETCH(QString, created);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QVERIFY(writeFile(dir.filePath(it.key()), it.value()));

    // The comment holds a comma, a semicolon and a newline, and all of them must be escaped in the
    // written text.
    const QByteArray text = desktopEntryText({QStringLiteral("Keyhaven"),
                                              QStringLiteral("Comment, with; odd\ncharacters"),
                                              program, QStringLiteral("keyhaven")});
    // Values hold no control character: the rules allow none.
    for (const char c : text)
        QVERIFY2(c == '\n' || static_cast<unsigned char>(c) >= 0x20, text.constData());

    if (created.isEmpty()) {
        // The target folder does not exist: a nonzero status, no path, no change among the files,
        // and no folder created on the way.
        const CreatedEntry result = createDesktopEntry(dir.filePath(QStringLiteral("missing")),
                                                       QStringLiteral("keyhaven"), text);
        QVERIFY(result.status != 0);
        QVERIFY(result.filePath.isEmpty());
        QCOMPARE(filesOf(dir.path()), before);
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
        return;
    }
    const CreatedEntry result = createDesktopEntry(dir.path(), QStringLiteral("keyhaven"), text);
    QCOMPARE(result.status, 0);
    QCOMPARE(result.filePath, dir.filePath(created));

    // Nothing else changed, and no temporary file is left.
    Files after = filesOf(dir.path());
    // Taking the new file out must leave exactly the files from before: none changed and no
    // temporary file left behind.
    QCOMPARE(after.take(created), text);
    QCOMPARE(after, before);

    const std::optional<DesktopEntry> entry = DesktopEntry::load(result.filePath);
    QVERIFY(entry.has_value());
    QCOMPARE(describe(entry, {QStringLiteral("GNOME")}),
             QStringLiteral("Application %1 runs").arg(program));
    // Neither group nor others may write the new entry.
    QCOMPARE(QFileInfo(result.filePath).permissions() & (QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
}

QTEST_GUILESS_MAIN(TestDesktopEntry)
#include "tst_desktopentry.moc"
