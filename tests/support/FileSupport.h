#pragma once

// Files as the tests make and read them.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <linux/capability.h>
#include <sys/types.h>

namespace keyhaven::test {

// The whole file; "<no file>" when it cannot be read.
QByteArray readFile(const QString &path);
// Creates or replaces the file with exactly these bytes.
bool writeFile(const QString &path, const QByteArray &contents);
// A program: the file, executable by its owner only. Its path, or an empty one when it could not
// be written.
QString writeExecutable(const QString &path, const QByteArray &contents);

// The names in a folder, hidden ones too, sorted: whatever was left behind shows.
QStringList entriesOf(const QString &folder);
// The files of a folder with their contents.
QMap<QString, QByteArray> filesOf(const QString &folder);

// The inode of what the path names, links followed; 0 when there is nothing.
ino_t inodeAt(const QString &path);

// While it lives, root meets file permissions and sticky folders as any other user does: the
// calling thread gives up the capabilities that override them. Other users are met by them
// anyway, so for them it does nothing.
class WithoutPermissionOverrides
{
public:
    WithoutPermissionOverrides();
    ~WithoutPermissionOverrides();
    WithoutPermissionOverrides(const WithoutPermissionOverrides &) = delete;
    WithoutPermissionOverrides &operator=(const WithoutPermissionOverrides &) = delete;

    // Whether permissions now apply to this thread.
    bool permissionsApply() const;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2] = {};
    bool m_active = false;
};

} // namespace keyhaven::test
