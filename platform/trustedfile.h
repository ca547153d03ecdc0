// Files that this program runs or loads as code (the helper adjust-settime,
// the TLS module) and the settings it reads come from places that no other
// account can change: a program that may set the clock must not run code, or
// take a time source, that another account planted.
//
// A folder is closed when it belongs to root or to the user and nobody else
// may write to it. Two kinds of folder that others may write to pass: a
// sticky one (like /tmp: a name in it may be removed or replaced only by its
// owner, the folder's owner or root, so what lies below is judged by its own
// owner), and one that only the user's own private group may write to (the
// group named as the user, with nobody else in it, as Debian makes them).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "platform/uniquefd.h"

namespace adjust {

// Whether the folder `st` is closed (see above).
bool IsClosedFolder(const struct stat& st);

// The first folder, from `top` down to `folder` (both real paths, `top`
// equal to `folder` or above it; "/" for all of them), that is not closed or
// cannot be looked at; nothing when every one is closed.
std::optional<std::string> OpenFolderOnTheWay(const std::string& folder,
                                              const std::string& top = "/");

// A file opened for use as code, and what was found about it.
struct TrustedFile {
    UniqueFd fd;       // open when the file may be used
    int error = 0;     // errno of an open that failed (the file then is not used)
    std::string open;  // the file or folder that another account may change
    std::string real;  // the file's real path, once opened
};

// Opens `path` with `flags` (O_CLOEXEC is added) and checks the open file:
// a regular file of root's or the user's that nobody else may write to, in
// folders that are closed from / down. The checks look at the file that was
// opened, so a name swapped meanwhile cannot slip another file in: use that
// very file through `fd` (for instance as /proc/self/fd/N).
TrustedFile OpenTrustedFile(const std::string& path, int flags);

// "/proc/self/fd/N", the name of this process's descriptor `fd`.
std::string DescriptorPath(int fd);

}  // namespace adjust
