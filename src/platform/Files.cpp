/*
 * Path helpers and file-system queries built on POSIX calls. Each QString path is encoded with
 * QFile::encodeName just before its lstat, stat, unlink or rmdir, and no state is kept between
 * calls. Most queries use lstat, so they look at the entry itself, a link included. fileKindAtPath
 * and isNonRegularFileAtPath are the ones that follow links to their target.
 */
#include "Files.h"

#include "posix/UnixSocket.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyhaven::platform {

QString homeDirectory()
{
    return QDir::homePath();
}

QString appendingPathComponent(const QString &path, const QString &component)
{
    // An empty base gives the component alone, with no leading separator: "" and "a" give "a", not
    // "/a".
    if (path.isEmpty())
        return component;
    // A base that already ends in a slash gets no second one: "/" and "tmp" give "/tmp".
    if (path.endsWith(QLatin1Char('/')))
        return path + component;
    return path + QLatin1Char('/') + component;
}

QString expandingTildeInPath(const QString &path)
{
    if (!path.startsWith(QLatin1Char('~')))
        return path;
    // Traced: "~bob/keys" has its slash at 4, so the user is "bob" and the rest is "/keys"; "~"
    // alone finds no slash, so both are empty and the bare home is returned.
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    QString home;
    if (user.isEmpty()) {
        home = homeDirectory();
    } else {
        const QByteArray name = user.toLocal8Bit();
        const struct passwd *entry = ::getpwnam(name.constData());
        if (entry == nullptr || entry->pw_dir == nullptr)
            return path; // unknown user: left as it is
        home = QString::fromLocal8Bit(entry->pw_dir);
    }
    // A home of "/" followed by a rest of "/x" would otherwise give "//x"; dropping one slash
    // gives "/x".
    if (home.endsWith(QLatin1Char('/')) && rest.startsWith(QLatin1Char('/')))
        home.chop(1);
    return home + rest;
}

bool fileExistsAtPath(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

FileKind fileKindAtPath(const QString &path)
{
    struct stat info;
    const QByteArray encoded = QFile::encodeName(path);
    // Any lstat failure, not only a missing entry (a path it may not search, say), is reported as
    // Missing.
    if (::lstat(encoded.constData(), &info) != 0)
        return FileKind::Missing;
    struct stat target;
    // A link counts as a directory only when stat follows it to one; a dangling link fails stat
    // and falls to Other.
    const bool directory = S_ISDIR(info.st_mode) ||
                           (S_ISLNK(info.st_mode) && ::stat(encoded.constData(), &target) == 0 &&
                            S_ISDIR(target.st_mode));
    return directory ? FileKind::Directory : FileKind::Other;
}

bool isSocketAtPath(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool isSymbolicLinkAtPath(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

SocketListener probeSocketListener(const QString &path)
{
    // The prober takes bytes, so the encoded path is handed over as a std::string.
    return posix::probeSocketListener(QFile::encodeName(path).toStdString());
}

int removeFileAtPath(const QString &path)
{
    // unlink() refuses directories; a link to one is removed, not what it points to.
    const QByteArray encoded = QFile::encodeName(path);
    // errno is read at once after unlink fails, before another call can overwrite it.
    return ::unlink(encoded.constData()) == 0 ? 0 : errno;
}

bool removeEmptyDirectoryAtPath(const QString &path)
{
    return ::rmdir(QFile::encodeName(path).constData()) == 0;
}

bool isNonRegularFileAtPath(const QString &path)
{
    struct stat info;
    // stat follows links, so a dangling link or a path that cannot be examined gives false, as
    // does a regular file reached through a link.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode);
}

} // namespace keyhaven::platform
