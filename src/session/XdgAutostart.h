#pragma once

#include "LoginItems.h"

#include <QString>

#include <optional>
#include <vector>

namespace keyhaven::session {

// Login items as the XDG autostart entries in $XDG_CONFIG_HOME/autostart: the *.desktop files of
// that folder, in the byte order of their file names. An entry's URL is the file URL of the
// bundle that its Exec program belongs to (empty when the program cannot be found). Only entries
// that the desktop would start are listed: not those it has deleted (Hidden) or switched off,
// nor those that OnlyShowIn, NotShowIn or TryExec keep from running on this desktop. Files that
// are not readable desktop entries of type Application are skipped too. Unlisted files are left
// alone.
class XdgAutostart : public LoginItemsKit
{
public:
    XdgAutostart();
    explicit XdgAutostart(QString autostartDirectory);

    // Non-zero status (the system error number) when the folder cannot be read; a folder that
    // does not exist yet is an empty list.
    LoginItemList copyLoginItems() override;
    // Writes a new entry keyhaven.desktop (or keyhaven-2.desktop, ...) that starts the
    // executable of the bundle at `url` (for a *.app folder, its program "keyhaven"). An entry
    // of a bundle of the same name that the desktop's settings switched off (Hidden,
    // X-GNOME-Autostart-enabled) is switched back on instead, and made to start that executable:
    // the desktop would otherwise start two. The desktop has no use for `hidden`: Keyhaven
    // opens no window at login.
    int addURLAtEnd(const QUrl &url, bool hidden) override;
    // Deletes the file of the entry at `index` of copyLoginItems().
    int remove(int index) override;

    const QString &directory() const { return m_directory; }

    // The program named by an Exec value (its first argument, quoting and escapes undone), or
    // none when the value names none.
    static std::optional<QString> programOfExec(const QString &exec);
    // An Exec value that runs `program` with no arguments.
    static QString execForProgram(const QString &program);

private:
    struct Entry
    {
        QString filePath;
        LoginItem item;
    };
    struct Entries
    {
        int status = 0; // 0: `list` holds the listed entries; else the system error number
        std::vector<Entry> list;
    };
    Entries readEntries() const;
    // The file names of the folder's *.desktop files, in byte order; a folder that does not exist
    // is empty.
    struct FileNames
    {
        int status = 0;
        std::vector<QByteArray> names;
    };
    FileNames readFileNames() const;
    // The first entry that starts a bundle named as `bundle` and that the desktop's settings
    // switched off, but would start otherwise; none when there is none.
    std::optional<QString> switchedOffEntryFor(const QString &bundle) const;

    QString m_directory;
};

} // namespace keyhaven::session
