// GLib comes before any Qt header (Qt's keywords would break GLib's headers).
#include <glib.h>

#include "DesktopEntry.h"
#include "posix/GLibOwners.h"

#include "platform/Files.h"
#include "posix/UniqueFd.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace keyhaven::session {

namespace {

const char *const EntryGroup = "Desktop Entry";
const QString DesktopSuffix = QStringLiteral(".desktop");
// The largest entry read; anything bigger is not a sane desktop entry.
constexpr qint64 MaxEntrySize = 1 << 20;
constexpr int MaxNameVariants = 1000;

using glib::CharPtr;
using glib::ErrorSlot;
using glib::StrvPtr;

struct KeyFileUnref
{
    void operator()(GKeyFile *file) const { g_key_file_unref(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileUnref>;

std::optional<QString> stringValue(GKeyFile *file, const char *key)
{
    // The untranslated value: a key with a locale ("Exec[de]") is another key.
    CharPtr value(g_key_file_get_string(file, EntryGroup, key, nullptr));
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value.get());
}

// None when the key is absent or its value is neither true nor false.
std::optional<bool> booleanValue(GKeyFile *file, const char *key)
{
    ErrorSlot error;
    const gboolean value = g_key_file_get_boolean(file, EntryGroup, key, error.out());
    if (error.isSet())
        return std::nullopt;
    return value != FALSE;
}

std::optional<QStringList> stringListValue(GKeyFile *file, const char *key)
{
    if (!g_key_file_has_key(file, EntryGroup, key, nullptr))
        return std::nullopt;
    QStringList list;
    gsize length = 0;
    StrvPtr values(g_key_file_get_string_list(file, EntryGroup, key, &length, nullptr));
    for (gsize i = 0; values && i < length; ++i)
        list.append(QString::fromUtf8(values.get()[i]));
    return list;
}

// The program of a command line whose string escapes are undone: field codes are expanded
// ("%%" is "%", the others give nothing here) before the shell-like quoting is read, in the
// order GLib launches an entry.
std::optional<QString> commandLineProgram(const QString &commandLine)
{
    QString expanded;
    expanded.reserve(commandLine.size());
    for (qsizetype i = 0; i < commandLine.size(); ++i) {
        const QChar c = commandLine.at(i);
        if (c == QLatin1Char('%') && i + 1 < commandLine.size()) {
            if (commandLine.at(++i) == QLatin1Char('%'))
                expanded += QLatin1Char('%');
            continue;
        }
        expanded += c;
    }
    gint argc = 0;
    gchar **argv = nullptr;
    if (!g_shell_parse_argv(expanded.toUtf8().constData(), &argc, &argv, nullptr))
        return std::nullopt;
    const StrvPtr owned(argv);
    if (argc < 1 || argv[0][0] == '\0')
        return std::nullopt;
    return QString::fromUtf8(argv[0]);
}

// A string value as it stands in a file: GLib's escapes, and a tab anywhere escaped too (GLib
// escapes only a leading one, but the rules allow no control character in a value).
QString escapedValue(const QString &value)
{
    const KeyFilePtr file(g_key_file_new());
    g_key_file_set_string(file.get(), EntryGroup, "Key", value.toUtf8().constData());
    const CharPtr escaped(g_key_file_get_value(file.get(), EntryGroup, "Key", nullptr));
    return QString::fromUtf8(escaped.get()).replace(QLatin1Char('\t'), QLatin1String("\\t"));
}

// Reads at most `limit` + 1 bytes of a regular file; none for anything else (a FIFO or a device
// would block or never end).
std::optional<QByteArray> readRegularFile(const QString &filePath, qint64 limit)
{
    const posix::UniqueFd fd(::open(QFile::encodeName(filePath).constData(),
                                    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.isValid())
        return std::nullopt;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > limit)
        return std::nullopt;
    QByteArray bytes;
    char buffer[8192];
    while (bytes.size() <= limit) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return bytes;
        bytes.append(buffer, got);
    }
    return std::nullopt; // grew past the limit while being read
}

// Moves `from` to `to` unless something is already at `to`.
int renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return 0;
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

std::optional<DesktopEntry> DesktopEntry::load(const QString &filePath)
{
    const std::optional<QByteArray> bytes = readRegularFile(filePath, MaxEntrySize);
    if (!bytes)
        return std::nullopt;
    return fromData(*bytes);
}

std::optional<DesktopEntry> DesktopEntry::fromData(const QByteArray &data)
{
    // An entry is UTF-8 as a whole; GLib checks only the values it is asked for.
    if (!g_utf8_validate(data.constData(), data.size(), nullptr))
        return std::nullopt;
    const KeyFilePtr file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), data.constData(), static_cast<gsize>(data.size()),
                                   G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    const CharPtr start(g_key_file_get_start_group(file.get()));
    if (!start || std::strcmp(start.get(), EntryGroup) != 0)
        return std::nullopt;

    DesktopEntry entry;
    entry.m_type = stringValue(file.get(), "Type").value_or(QString());
    if (const std::optional<QString> exec = stringValue(file.get(), "Exec"))
        entry.m_program = commandLineProgram(*exec);
    entry.m_tryExec = stringValue(file.get(), "TryExec");
    entry.m_hidden = booleanValue(file.get(), "Hidden").value_or(false);
    // The session starts an entry that carries the key only when it says true.
    entry.m_switchedOff =
        g_key_file_has_key(file.get(), EntryGroup, "X-GNOME-Autostart-enabled", nullptr) &&
        booleanValue(file.get(), "X-GNOME-Autostart-enabled") != std::optional<bool>(true);
    entry.m_onlyShowIn = stringListValue(file.get(), "OnlyShowIn");
    entry.m_notShowIn = stringListValue(file.get(), "NotShowIn").value_or(QStringList());
    return entry;
}

bool DesktopEntry::runsOn(const QStringList &currentDesktops) const
{
    return !isSwitchedOff() && wouldRunOn(currentDesktops);
}

bool DesktopEntry::wouldRunOn(const QStringList &currentDesktops) const
{
    const auto shown = [&] {
        for (const QString &desktop : currentDesktops) {
            if (m_onlyShowIn && m_onlyShowIn->contains(desktop))
                return true;
            if (m_notShowIn.contains(desktop))
                return false;
        }
        return !m_onlyShowIn.has_value();
    };
    if (!shown())
        return false;
    if (m_tryExec && !m_tryExec->isEmpty()) {
        // A bare name is looked up in PATH; a path must be an executable file.
        const CharPtr found(g_find_program_in_path(QFile::encodeName(*m_tryExec).constData()));
        if (!found)
            return false;
    }
    return true;
}

QStringList DesktopEntry::currentDesktops()
{
    return qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

std::optional<QString> DesktopEntry::programOfExec(const QString &exec)
{
    const KeyFilePtr file(g_key_file_new());
    g_key_file_set_value(file.get(), EntryGroup, "Exec", exec.toUtf8().constData());
    const std::optional<QString> unescaped = stringValue(file.get(), "Exec");
    if (!unescaped)
        return std::nullopt;
    return commandLineProgram(*unescaped);
}

QString DesktopEntry::execForProgram(const QString &program)
{
    // The characters that the Exec rules reserve: an argument holding one is double-quoted, and
    // inside the quotes ", `, $ and \ take a backslash.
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
    argument.replace(QLatin1String("%"), QLatin1String("%%"));
    // The string escapes (a backslash doubled, \n, \t, ...) on top.
    return escapedValue(argument);
}

QByteArray desktopEntryText(const NewApplicationEntry &entry)
{
    const KeyFilePtr file(g_key_file_new());
    const auto set = [&file](const char *key, const QString &value) {
        g_key_file_set_value(file.get(), EntryGroup, key, value.toUtf8().constData());
    };
    set("Type", QStringLiteral("Application"));
    set("Name", escapedValue(entry.name));
    set("Comment", escapedValue(entry.comment));
    set("Exec", DesktopEntry::execForProgram(entry.program));
    set("Icon", escapedValue(entry.icon));
    g_key_file_set_boolean(file.get(), EntryGroup, "Terminal", FALSE);
    gsize length = 0;
    const CharPtr text(g_key_file_to_data(file.get(), &length, nullptr));
    return QByteArray(text.get(), static_cast<qsizetype>(length));
}

int switchOnDesktopEntry(const QString &filePath, const std::optional<QString> &program)
{
    const std::optional<QByteArray> bytes = readRegularFile(filePath, MaxEntrySize);
    if (!bytes)
        return EINVAL;
    const KeyFilePtr file(g_key_file_new());
    if (!g_key_file_load_from_data(
            file.get(), bytes->constData(), static_cast<gsize>(bytes->size()),
            GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS), nullptr))
        return EINVAL;
    g_key_file_remove_key(file.get(), EntryGroup, "Hidden", nullptr);
    g_key_file_remove_key(file.get(), EntryGroup, "X-GNOME-Autostart-enabled", nullptr);
    if (program) {
        g_key_file_set_value(file.get(), EntryGroup, "Exec",
                             DesktopEntry::execForProgram(*program).toUtf8().constData());
    }
    gsize length = 0;
    const CharPtr text(g_key_file_to_data(file.get(), &length, nullptr));

    // Written in full under a hidden name beside it, then moved over it: a reader finds either
    // the old entry or the new one.
    const QFileInfo info(filePath);
    QTemporaryFile replacement(
        platform::appendingPathComponent(info.path(), QStringLiteral(".keyhaven-XXXXXX")));
    if (!replacement.open())
        return EACCES;
    if (replacement.write(text.get(), static_cast<qint64>(length)) != qint64(length) ||
        !replacement.flush() || ::fsync(replacement.handle()) != 0)
        return EIO;
    replacement.setPermissions(info.permissions());
    replacement.close();
    if (::rename(QFile::encodeName(replacement.fileName()).constData(),
                 QFile::encodeName(filePath).constData()) != 0)
        return errno;
    replacement.setAutoRemove(false);
    return 0;
}

CreatedEntry createDesktopEntry(const QString &directory, const QString &stem,
                                const QByteArray &text)
{
    // The hidden name ends in no ".desktop": nobody lists it.
    QTemporaryFile file(platform::appendingPathComponent(directory, QLatin1Char('.') + stem +
                                                                        QStringLiteral("-XXXXXX")));
    if (!file.open())
        return {EACCES, {}};
    if (file.write(text) != text.size() || !file.flush() || ::fsync(file.handle()) != 0)
        return {EIO, {}};
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    file.close();

    for (int variant = 1; variant <= MaxNameVariants; ++variant) {
        const QString name =
            (variant == 1 ? stem : QStringLiteral("%1-%2").arg(stem, QString::number(variant))) +
            DesktopSuffix;
        const QString path = platform::appendingPathComponent(directory, name);
        const int error = renameNoReplace(file.fileName(), path);
        if (error == 0) {
            file.setAutoRemove(false);
            return {0, path};
        }
        if (error != EEXIST)
            return {error, {}};
    }
    return {EEXIST, {}};
}

} // namespace keyhaven::session
