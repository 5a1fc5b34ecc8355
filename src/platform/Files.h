#pragma once

#include "posix/UnixSocket.h"

#include <QString>

namespace keyhaven::platform {

// The user's home directory.
QString homeDirectory();
// `path` with `component` appended after one separator.
QString appendingPathComponent(const QString &path, const QString &component);
// A leading "~" or "~/" becomes the user's home, "~name/" that user's home; other paths are
// returned unchanged.
QString expandingTildeInPath(const QString &path);

// Whether anything is at the path; a dangling symbolic link counts.
bool fileExistsAtPath(const QString &path);

// What is at a path, as the file manager tells it: a link to a directory counts as a directory.
enum class FileKind {
    Missing,   // nothing, not even a dangling link
    Directory, // a directory, or a link to one
    Other,     // anything else: a file, a socket, a dangling link, ...
};
FileKind fileKindAtPath(const QString &path);
// Whether the entry at the path itself (not what a link points to) is a socket.
bool isSocketAtPath(const QString &path);
// Whether the entry at the path is a symbolic link, whatever it points to (or not).
bool isSymbolicLinkAtPath(const QString &path);

// What a connection attempt to the socket at the path (through any link) finds.
using posix::SocketListener;
SocketListener probeSocketListener(const QString &path);

// Removes the entry at the path. A directory is never removed. 0 once it is removed, else the
// system error number.
int removeFileAtPath(const QString &path);
// Removes the folder at the path when it is empty.
bool removeEmptyDirectoryAtPath(const QString &path);
// Whether what the path names, once links are followed, is there and is not a regular file (a
// folder, a named pipe, a device, a socket).
bool isNonRegularFileAtPath(const QString &path);

} // namespace keyhaven::platform
