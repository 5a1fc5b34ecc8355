#pragma once

#include "UniqueFd.h"

namespace keyhaven::posix {

// Opens the regular file that `path` names (links followed) for reading. Anything else (a named
// pipe, a device, a folder, a socket) is never opened in a way that could wait or act: the path
// is looked at first, the open does not block, and what was opened is checked again. Not valid
// when the path names no regular file or it cannot be opened; errno then says why (ENXIO for
// something that is not a regular file).
UniqueFd openRegularFile(const char *path);

// What is at a path, links followed, without opening it.
enum class PathKind {
    Missing, // nothing there (a dangling link included)
    Regular,
    Other, // a folder, a named pipe, a device, a socket; or it cannot be looked at
};
PathKind pathKind(const char *path);

} // namespace keyhaven::posix
