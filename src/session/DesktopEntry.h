#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace keyhaven::session {

// A desktop entry file read as the desktops read it (they use GLib's key-file reader): the
// [Desktop Entry] group of a UTF-8 key file, each key taken without a locale.
class DesktopEntry
{
public:
    // The entry in the file; none when it is not a regular file of at most a megabyte, or its
    // contents are not an entry (see fromData).
    static std::optional<DesktopEntry> load(const QString &filePath);
    // None when the text is not UTF-8, not a key file, or does not begin with the
    // [Desktop Entry] group.
    static std::optional<DesktopEntry> fromData(const QByteArray &data);

    // "Application", "Link", ...; empty when the entry says none.
    const QString &type() const { return m_type; }
    // The program that Exec starts, or none when Exec is absent or names no program.
    const std::optional<QString> &program() const { return m_program; }

    // Whether a desktop named by `currentDesktops` (XDG_CURRENT_DESKTOP, in its order) starts the
    // entry: it is not deleted (Hidden), not switched off (X-GNOME-Autostart-enabled), shown
    // there (the first of those names found in OnlyShowIn or NotShowIn decides; with neither,
    // only an entry without OnlyShowIn is shown), and its TryExec program, if it names one, is
    // an executable file.
    bool runsOn(const QStringList &currentDesktops) const;
    // Whether the desktop's own settings switched the entry off: deleted (Hidden) or not enabled
    // (X-GNOME-Autostart-enabled).
    bool isSwitchedOff() const { return m_hidden || m_switchedOff; }
    // Whether the desktop would start the entry if it were not switched off: runsOn() but for
    // Hidden and X-GNOME-Autostart-enabled.
    bool wouldRunOn(const QStringList &currentDesktops) const;
    // The names in XDG_CURRENT_DESKTOP.
    static QStringList currentDesktops();

    // The program named by an Exec value as it stands in a file (its first argument, escapes,
    // field codes and quoting undone), or none when the value names none.
    static std::optional<QString> programOfExec(const QString &exec);
    // An Exec value, as it stands in a file, that runs `program` with no arguments.
    static QString execForProgram(const QString &program);

private:
    DesktopEntry() = default;

    QString m_type;
    std::optional<QString> m_program;
    std::optional<QString> m_tryExec;
    bool m_hidden = false;
    bool m_switchedOff = false;
    std::optional<QStringList> m_onlyShowIn;
    QStringList m_notShowIn;
};

// A new entry of type Application.
struct NewApplicationEntry
{
    QString name;
    QString comment;
    QString program; // the program Exec starts, with no arguments
    QString icon;
};

// The text of the entry's file.
QByteArray desktopEntryText(const NewApplicationEntry &entry);

struct CreatedEntry
{
    int status = 0;   // 0, or the system error number
    QString filePath; // the file written, when the status is 0
};

// Switches the entry in the file back on: removes what switches it off (Hidden,
// X-GNOME-Autostart-enabled) and, when `program` is given, makes Exec start it with no arguments.
// The rest of the file (other keys, groups, comments, translations) stays as it is; the file is
// replaced in one step, keeping its permissions. 0, or the system error number.
int switchOnDesktopEntry(const QString &filePath, const std::optional<QString> &program);

// Writes `text` into a new file `<stem>.desktop` in `directory`, or `<stem>-2.desktop`,
// `<stem>-3.desktop`, ... when that name is taken: an existing file is never replaced. The file
// is written in full under a hidden name first, so that a reader finds either no file or the
// whole entry. The folder must exist.
CreatedEntry createDesktopEntry(const QString &directory, const QString &stem,
                                const QByteArray &text);

} // namespace keyhaven::session
