#include "RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace keyhaven::posix {

PathKind pathKind(const char *path)
{
    struct stat info;
    if (::stat(path, &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? PathKind::Missing : PathKind::Other;
    return S_ISREG(info.st_mode) ? PathKind::Regular : PathKind::Other;
}

UniqueFd openRegularFile(const char *path)
{
    // A look first, so that a device is not even opened (opening some acts on them).
    if (pathKind(path) != PathKind::Regular) {
        errno = ENXIO;
        return UniqueFd();
    }
    // Without O_NONBLOCK the open of a named pipe put there since the look would wait for a
    // writer.
    UniqueFd file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.isValid())
        return file;
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = ENXIO;
        return UniqueFd();
    }
    // A regular file reads the same either way; whoever reads it next expects blocking reads.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

} // namespace keyhaven::posix
