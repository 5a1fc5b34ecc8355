/*
 * Small file helpers for tests, plus a guard that lets tests running as root see permission
 * errors. WithoutPermissionOverrides reads the thread's capabilities at construction and clears
 * the effective DAC-override, DAC-read-search and fowner bits. Its destructor restores the saved
 * set only when that reduction succeeded.
 */
#include "FileSupport.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace keyhaven::test {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<no file>");
    return file.readAll();
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    // A short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(contents) == contents.size();
}

QString writeExecutable(const QString &path, const QByteArray &contents)
{
    const bool written =
        writeFile(path, contents) &&
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return written ? path : QString();
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QMap<QString, QByteArray> filesOf(const QString &folder)
{
    QMap<QString, QByteArray> files;
    const QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        QFile file(dir.filePath(name));
        // "?" marks a file that is listed but cannot be opened.
        files.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?"));
    }
    return files;
}

ino_t inodeAt(const QString &path)
{
    struct stat info;
    // stat follows symbolic links; 0 is returned when stat fails.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

WithoutPermissionOverrides::WithoutPermissionOverrides()
{
    // When not root, or when capget fails, nothing is changed and m_active stays false.
    if (::geteuid() != 0 || ::syscall(SYS_capget, &m_header, m_saved) != 0)
        return;
    __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
    reduced[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH) |
                              CAP_TO_MASK(CAP_FOWNER));
    m_active = ::syscall(SYS_capset, &m_header, reduced) == 0;
}

WithoutPermissionOverrides::~WithoutPermissionOverrides()
{
    if (m_active)
        ::syscall(SYS_capset, &m_header, m_saved);
}

bool WithoutPermissionOverrides::permissionsApply() const
{
    // Non-root users are always subject to permissions; for root, this holds only while the
    // reduction is in effect.
    return m_active || ::geteuid() != 0;
}

} // namespace keyhaven::test
