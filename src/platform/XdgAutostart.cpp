/*
 * Keeps login items as desktop entries in the user's XDG autostart folder. readEntries reads the
 * folder's .desktop files in byte order and turns each through parseDesktopEntry and programOfExec
 * into a path and a bundle URL; copyLoginItems and remove both use that list. addURLAtEnd goes the
 * other way: execForProgram builds the Exec value, and the entry is written to a temporary file,
 * then renamed to the first free keyhaven name. Errors come back as errno values, with 0 for
 * success.
 */
#include "XdgAutostart.h"

#include "Files.h"
#include "MainBundle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace keyhaven::platform {

namespace {

const QString DesktopSuffix = QStringLiteral(".desktop");
const QString EntryGroup = QStringLiteral("Desktop Entry");
// The program inside a bundle folder.
const QString BundleProgramName = QStringLiteral("keyhaven");
// The largest desktop entry read; anything bigger is not one of ours nor a sane entry.
constexpr qint64 MaxEntrySize = 1 << 20;
// Names tried when adding: keyhaven.desktop, then keyhaven-2.desktop up to keyhaven-1000.desktop;
// when all of them are taken, the add gives EEXIST.
constexpr int MaxNameVariants = 1000;

struct DirCloser
{
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The key-value pairs of the [Desktop Entry] group, values with their string escapes undone
// except Exec, whose quoting is undone together with them. None when the text is not a desktop
// entry: not UTF-8, a line that is neither a comment, a group header nor key=value, or a first
// group other than [Desktop Entry].
std::optional<QMap<QString, QString>> parseDesktopEntry(const QByteArray &bytes)
{
    // Decodes the whole buffer at once, and any invalid UTF-8 sequence sets hasError, so the file
    // is rejected instead of kept with replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;

    QMap<QString, QString> values;
    bool seenGroup = false;
    bool inEntryGroup = false;
    // Lines are split on line feeds only, but trimmed() also drops a trailing carriage return, so
    // CRLF files parse the same way.
    for (const QString &rawLine : text.split(QLatin1Char('\n'))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']')))
                return std::nullopt;
            const QString group = line.mid(1, line.size() - 2);
            // Only the first group has to be the entry group; keys in any later group are read
            // past and skipped.
            if (!seenGroup && group != EntryGroup)
                return std::nullopt;
            seenGroup = true;
            inEntryGroup = group == EntryGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // A line without "=", or one starting with it (equals at 0, an empty key), before any
        // group or in any group, rejects the whole text.
        if (!seenGroup || equals <= 0)
            return std::nullopt;
        if (!inEntryGroup)
            continue;
        const QString key = line.left(equals).trimmed();
        // The first occurrence of a key wins, so a repeated Type or Exec later in the group is
        // ignored.
        if (!values.contains(key))
            values.insert(key, line.mid(equals + 1).trimmed());
    }
    if (!seenGroup)
        return std::nullopt;
    return values;
}

// Undoes the escapes of a desktop-entry string value: \s \n \t \r \\. Other backslashes stay,
// for the Exec quoting rules to read.
QString unescapeString(const QString &value)
{
    QString result;
    result.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            result += c;
            continue;
        }
        const QChar next = value.at(i + 1);
        switch (next.unicode()) {
        case 's':
            result += QLatin1Char(' ');
            break;
        case 'n':
            result += QLatin1Char('\n');
            break;
        case 't':
            result += QLatin1Char('\t');
            break;
        case 'r':
            result += QLatin1Char('\r');
            break;
        case '\\':
            result += QLatin1Char('\\');
            break;
        default:
            result += c;
            result += next;
            break;
        }
        // Skips the escaped character: two backslashes followed by s give one backslash and an s,
        // not a backslash and a space.
        ++i;
    }
    return result;
}

// Reverses unescapeString for the characters it handles, except that a space stays a space rather
// than becoming \s; unescapeString reads both back the same way.
QString escapeString(const QString &value)
{
    QString result;
    result.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            result += QLatin1String("\\\\");
            break;
        case '\n':
            result += QLatin1String("\\n");
            break;
        case '\t':
            result += QLatin1String("\\t");
            break;
        case '\r':
            result += QLatin1String("\\r");
            break;
        default:
            result += c;
            break;
        }
    }
    return result;
}

bool isSpace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
}

// The file URL of the bundle that `program` belongs to: an absolute path as it is, a bare name
// looked up in PATH. Empty when there is no such program.
QUrl bundleUrlForProgram(const QString &program)
{
    QString path;
    if (program.contains(QLatin1Char('/'))) {
        if (!QDir::isAbsolutePath(program))
            return {};
        path = program;
    } else {
        path = QStandardPaths::findExecutable(program);
        if (path.isEmpty())
            return {};
    }
    return QUrl::fromLocalFile(bundlePathForExecutable(path));
}

QByteArray entryText(const QString &program)
{
    // Only Exec depends on the program, escaped by execForProgram. Type=Application is fixed, so
    // readEntry accepts the written entry when it reads it back.
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Keyhaven\n"
                                        "Comment=SSH agent with the keys of your keyring\n"
                                        "Exec=%1\n"
                                        "Icon=keyhaven\n"
                                        "Terminal=false\n")
                             .arg(XdgAutostart::execForProgram(program));
    return text.toUtf8();
}

// Moves `from` to `to` unless something is already at `to`.
int renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return 0;
    // EINVAL and ENOSYS mean the flag or the call itself is not supported here. Any other error,
    // EEXIST among them, goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without that kind of rename: a new link fails just the same when the name
    // is taken.
    if (::link(source.constData(), target.constData()) != 0)
        return errno;
    ::unlink(source.constData());
    return 0;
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
    // String escapes are undone first, so a pair of backslashes in the file is already a single
    // one when the quoting rules below see it.
    const QString value = unescapeString(exec);
    qsizetype i = 0;
    while (i < value.size() && isSpace(value.at(i)))
        ++i;
    QString program;
    // A quoted program ends at the first unescaped quote. Inside it, a backslash escapes only a
    // quote, backtick, dollar or backslash; any other backslash stays a character.
    if (i < value.size() && value.at(i) == QLatin1Char('"')) {
        bool closed = false;
        for (++i; i < value.size(); ++i) {
            const QChar c = value.at(i);
            if (c == QLatin1Char('"')) {
                closed = true;
                break;
            }
            if (c == QLatin1Char('\\') && i + 1 < value.size() &&
                QStringLiteral("\"`$\\").contains(value.at(i + 1))) {
                program += value.at(++i);
                continue;
            }
            program += c;
        }
        if (!closed)
            return std::nullopt;
    } else {
        for (; i < value.size() && !isSpace(value.at(i)); ++i)
            program += value.at(i);
    }
    program.replace(QLatin1String("%%"), QLatin1String("%"));
    if (program.isEmpty())
        return std::nullopt;
    return program;
}

QString XdgAutostart::execForProgram(const QString &program)
{
    // Any of these characters forces quoting. For example, /opt/key haven/keyhaven is written in
    // double quotes because of its space, while /usr/bin/keyhaven is written bare.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString argument = program;
    if (std::any_of(program.begin(), program.end(), [](QChar c) { return reserved.contains(c); })) {
        argument.clear();
        argument += QLatin1Char('"');
        for (const QChar c : program) {
            if (QStringLiteral("\"`$\\").contains(c))
                argument += QLatin1Char('\\');
            argument += c;
        }
        argument += QLatin1Char('"');
    }
    // Percent doubling and string escaping come after quoting. programOfExec undoes the escaping
    // first and the doubling last, so a path with "50%" in it reads back unchanged.
    argument.replace(QLatin1String("%"), QLatin1String("%%"));
    return escapeString(argument);
}

std::optional<XdgAutostart::Entry> XdgAutostart::readEntry(const QString &filePath) const
{
    if (!QFileInfo(filePath).isFile())
        return std::nullopt;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reading one byte past the limit tells a file of exactly 1 MiB, which is accepted, apart from
    // a larger one, which is not.
    const QByteArray bytes = file.read(MaxEntrySize + 1);
    if (bytes.size() > MaxEntrySize)
        return std::nullopt;
    const auto values = parseDesktopEntry(bytes);
    if (!values || values->value(QStringLiteral("Type")) != QLatin1String("Application"))
        return std::nullopt;
    // A hidden entry is a deleted one: the desktop does not start it.
    if (values->value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return std::nullopt;
    const auto exec = values->find(QStringLiteral("Exec"));
    if (exec == values->end())
        return std::nullopt;
    const std::optional<QString> program = programOfExec(*exec);
    if (!program)
        return std::nullopt;
    // Every entry built here gets false as LoginItem's second value. A program that cannot be
    // found still gives an entry, with an empty URL, so the indices stay in step with the files.
    return Entry{filePath, LoginItem{bundleUrlForProgram(*program), false}};
}

int XdgAutostart::readEntries(std::vector<Entry> &entries) const
{
    entries.clear();
    DirHandle dir(::opendir(QFile::encodeName(m_directory).constData()));
    if (!dir)
        return errno == ENOENT ? 0 : errno; // no folder yet: no login items

    std::vector<QByteArray> names;
    const QByteArray suffix = DesktopSuffix.toUtf8();
    for (;;) {
        errno = 0;
        const dirent *item = ::readdir(dir.get());
        if (item == nullptr) {
            if (errno != 0)
                return errno;
            break;
        }
        const QByteArray name(item->d_name);
        // The length check drops a file named just ".desktop". addURLAtEnd's temporary
        // ".keyhaven-" files lack the suffix and are skipped too.
        if (name.endsWith(suffix) && name.size() > suffix.size())
            names.push_back(name);
    }
    // The names are sorted by their raw bytes, so an index from copyLoginItems points at the same
    // file in remove, as long as the folder has not changed between the two calls.
    std::sort(names.begin(), names.end());

    for (const QByteArray &name : names) {
        if (auto entry = readEntry(appendingPathComponent(m_directory, QFile::decodeName(name))))
            entries.push_back(std::move(*entry));
    }
    return 0;
}

LoginItemList XdgAutostart::copyLoginItems()
{
    std::vector<Entry> entries;
    LoginItemList list;
    list.status = readEntries(entries);
    if (list.status != 0)
        return list;
    for (const Entry &entry : entries)
        list.items.append(entry.item);
    return list;
}

int XdgAutostart::addURLAtEnd(const QUrl &url, bool)
{
    if (!url.isLocalFile())
        return EINVAL;
    const QString bundle = url.toLocalFile();
    // A path ending in .app is taken as a bundle folder, and the keyhaven program inside it is
    // what gets started; any other path is used as the program itself.
    const QString program = bundle.endsWith(QLatin1String(".app"))
                                ? appendingPathComponent(bundle, BundleProgramName)
                                : bundle;

    if (!QDir().mkpath(m_directory))
        return EACCES;
    // Written in full under a name that is never listed, then given its own name, so that the
    // desktop never reads half an entry.
    QTemporaryFile file(appendingPathComponent(m_directory, QStringLiteral(".keyhaven-XXXXXX")));
    if (!file.open())
        return EACCES;
    const QByteArray text = entryText(program);
    // fsync before the rename makes the content durable before the name appears. On any failure,
    // QTemporaryFile deletes its file when it goes out of scope.
    if (file.write(text) != text.size() || !file.flush() || ::fsync(file.handle()) != 0)
        return EIO;
    // QTemporaryFile creates its file readable by the owner only, so the entry is widened to 0644
    // before it gets its real name.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    file.close();

    for (int variant = 1; variant <= MaxNameVariants; ++variant) {
        const QString name = variant == 1
                                 ? QStringLiteral("keyhaven") + DesktopSuffix
                                 : QStringLiteral("keyhaven-%1").arg(variant) + DesktopSuffix;
        const int error =
            renameNoReplace(file.fileName(), appendingPathComponent(m_directory, name));
        if (error == 0) {
            // The temporary name no longer exists after the rename, so auto-removal is turned off
            // and the destructor leaves the new entry alone.
            file.setAutoRemove(false);
            return 0;
        }
        // Only a taken name moves on to the next variant; any other error ends the loop, and the
        // temporary file is removed.
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

int XdgAutostart::remove(int index)
{
    std::vector<Entry> entries;
    if (const int status = readEntries(entries); status != 0)
        return status;
    if (index < 0 || static_cast<size_t>(index) >= entries.size())
        return EINVAL;
    // The current errno is passed on, or EIO when errno is 0.
    if (!removeFileAtPath(entries[static_cast<size_t>(index)].filePath))
        return errno != 0 ? errno : EIO;
    return 0;
}

} // namespace keyhaven::platform
