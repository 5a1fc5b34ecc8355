/*
 * Keeps login items as XDG autostart desktop entries in one folder, by default the autostart
 * folder under the user's configuration location. readFileNames lists the folder's .desktop names
 * in sorted order; readEntries loads each one and keeps only Application entries that run on the
 * current desktops and name a program, mapping that program to its bundle URL. copyLoginItems and
 * remove both work from that same filtered, sorted list, so an index is only meaningful while the
 * folder is unchanged. addURLAtEnd first switches back on a switched-off entry for a bundle of the
 * same name, and otherwise writes a new entry. Failures come back as errno values, with 0 for
 * success.
 */
#include "XdgAutostart.h"

#include "DesktopEntry.h"
#include "platform/BundlePath.h"
#include "platform/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <memory>

namespace keyhaven::session {

namespace {

const QString DesktopSuffix = QStringLiteral(".desktop");
// The program inside a bundle folder.
const QString BundleProgramName = QStringLiteral("keyhaven");
// Keyhaven's own entry is keyhaven.desktop, or keyhaven-2.desktop, ... when that name is taken.
const QString EntryStem = QStringLiteral("keyhaven");

struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The file URL of the bundle that `program` belongs to: an absolute path as it is, a bare name
// looked up in PATH. Empty when there is no such program.
QUrl bundleUrlForProgram(const QString &program)
{
    QString path;
    // A program containing a slash is taken as a path and accepted only when absolute; a bare name
    // is searched in PATH.
    if (program.contains(QLatin1Char('/'))) {
        if (!QDir::isAbsolutePath(program))
            return {};
        path = program;
    } else {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return {};
    }
    return QUrl::fromLocalFile(platform::bundlePathForExecutable(path));
}

// The login item of an entry that this desktop starts at login.
std::optional<LoginItem> loginItemOfEntry(const QString &filePath, const QStringList &desktops)
{
    const std::optional<DesktopEntry> entry = DesktopEntry::load(filePath);
    // Any entry that fails to load, is not an Application, does not run on these desktops or names
    // no program is not a login item.
    if (!entry || entry->type() != QLatin1String("Application") || !entry->runsOn(desktops) ||
        !entry->program())
        return std::nullopt;
    return LoginItem{bundleUrlForProgram(*entry->program()), false};
}

} // namespace

XdgAutostart::XdgAutostart()
    : XdgAutostart(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                   QStringLiteral("/autostart"))
{}

XdgAutostart::XdgAutostart(QString autostartDirectory) : m_directory(std::move(autostartDirectory))
{}

std::optional<QString> XdgAutostart::programOfExec(const QString &exec)
{
    return DesktopEntry::programOfExec(exec);
}

QString XdgAutostart::execForProgram(const QString &program)
{
    return DesktopEntry::execForProgram(program);
}

XdgAutostart::FileNames XdgAutostart::readFileNames() const
{
    FileNames files;
    const QByteArray folder = QFile::encodeName(m_directory);
    DirHandle dir(::opendir(folder.constData()));
    if (!dir) {
        const int error = errno;
        // A missing folder is an empty list with status 0; any other opendir error is returned
        // with no names.
        files.status = error == ENOENT ? 0 : error; // no folder yet: no login items
        return files;
    }

    const QByteArray suffix = DesktopSuffix.toUtf8();
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared before each call;
        // only a nonzero errno afterwards marks an error, and then the partial list is discarded.
        errno = 0;
        const dirent *item = ::readdir(dir.get());
        if (item == nullptr) {
            files.status = errno;
            if (files.status != 0)
                files.names.clear();
            break;
        }
        const QByteArray name(item->d_name);
        // A file named exactly ".desktop" is skipped, since the name must be longer than the
        // suffix.
        if (name.endsWith(suffix) && name.size() > suffix.size())
            files.names.push_back(name);
    }
    // Byte order, so "a.desktop" comes before "b.desktop" on every read of an unchanged folder,
    // which keeps indexes consistent.
    std::sort(files.names.begin(), files.names.end());
    return files;
}

XdgAutostart::Entries XdgAutostart::readEntries() const
{
    Entries entries;
    const FileNames files = readFileNames();
    // The listing's status passes through even though entries that fail to load are dropped
    // silently.
    entries.status = files.status;
    const QStringList desktops = DesktopEntry::currentDesktops();
    for (const QByteArray &name : files.names) {
        const QString filePath =
            platform::appendingPathComponent(m_directory, QFile::decodeName(name));
        if (std::optional<LoginItem> item = loginItemOfEntry(filePath, desktops))
            entries.list.push_back(Entry{filePath, std::move(*item)});
    }
    return entries;
}

LoginItemList XdgAutostart::copyLoginItems()
{
    const Entries entries = readEntries();
    LoginItemList list;
    list.status = entries.status;
    for (const Entry &entry : entries.list)
        list.items.append(entry.item);
    return list;
}

std::optional<QString> XdgAutostart::switchedOffEntryFor(const QString &bundle) const
{
    // Only the last path component is compared, so /opt/Keyhaven.app and ~/Apps/Keyhaven.app count
    // as the same bundle.
    const QString bundleName = QFileInfo(bundle).fileName();
    const QStringList desktops = DesktopEntry::currentDesktops();
    for (const QByteArray &name : readFileNames().names) {
        const QString filePath =
            platform::appendingPathComponent(m_directory, QFile::decodeName(name));
        const std::optional<DesktopEntry> entry = DesktopEntry::load(filePath);
        // wouldRunOn is used here instead of runsOn: a switched-off entry is still one that would
        // run on these desktops.
        if (!entry || entry->type() != QLatin1String("Application") || !entry->program() ||
            !entry->isSwitchedOff() || !entry->wouldRunOn(desktops))
            continue;
        const QUrl started = bundleUrlForProgram(*entry->program());
        if (!started.isEmpty() && QFileInfo(started.toLocalFile()).fileName() == bundleName)
            return filePath;
    }
    return std::nullopt;
}

int XdgAutostart::addURLAtEnd(const QUrl &url, bool)
{
    if (!url.isLocalFile())
        return EINVAL;
    const QString bundle = url.toLocalFile();
    // For a .app bundle the program inside it is started; any other path is started as it is.
    const QString program = bundle.endsWith(QLatin1String(".app"))
                                ? platform::appendingPathComponent(bundle, BundleProgramName)
                                : bundle;

    // The entry that the user switched off elsewhere comes back, rather than a second one.
    if (const std::optional<QString> switchedOff = switchedOffEntryFor(bundle)) {
        const std::optional<DesktopEntry> entry = DesktopEntry::load(*switchedOff);
        // When the switched-off entry already starts exactly this bundle, its command is kept;
        // otherwise the entry is pointed at `program`.
        const bool startsBundle =
            entry && entry->program() &&
            bundleUrlForProgram(*entry->program()) == QUrl::fromLocalFile(bundle);
        return switchOnDesktopEntry(*switchedOff,
                                    startsBundle ? std::nullopt : std::optional(program));
    }

    // Any failure to create the folder is reported as EACCES.
    if (!QDir().mkpath(m_directory))
        return EACCES;
    const QByteArray text = desktopEntryText(
        {QStringLiteral("Keyhaven"), QStringLiteral("SSH agent with the keys of your keyring"),
         program, QStringLiteral("keyhaven")});
    return createDesktopEntry(m_directory, EntryStem, text).status;
}

int XdgAutostart::remove(int index)
{
    const Entries entries = readEntries();
    if (entries.status != 0)
        return entries.status;
    // A read error takes precedence; otherwise an index outside the filtered list, including a
    // negative one, gives EINVAL.
    if (index < 0 || static_cast<size_t>(index) >= entries.list.size())
        return EINVAL;
    return platform::removeFileAtPath(entries.list[static_cast<size_t>(index)].filePath);
}

} // namespace keyhaven::session
