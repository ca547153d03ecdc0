/*
 * Opens a file and hands out its descriptor only after the open file and the folders above it pass
 * ownership and permission checks. OpenTrustedFile opens first, asks /proc for the real path of
 * what it got, then passes that file's folder to OpenFolderOnTheWay, which tests one folder after
 * another with IsClosedFolder. A refusal leaves the result's fd invalid and fills either error or
 * open.
 */
#include "platform/trustedfile.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace adjust {

namespace {

// Whether the group `gid` is the user's own private group: the user's
// primary group, named as the user, with nobody else among its listed
// members.
bool IsUsersOwnGroup(gid_t gid) {
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr || user->pw_gid != gid || user->pw_name == nullptr) {
        return false;
    }
    const std::string name = user->pw_name;
    const group* entry = ::getgrgid(gid);
    if (entry == nullptr || entry->gr_name == nullptr || name != entry->gr_name) {
        return false;
    }
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (name != *member) {
            return false;
        }
    }
    return true;
}

bool IsRootsOrUsers(const struct stat& st) {
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// "/etc/a.conf" gives "/etc"; "/a" and a name without a slash both give "/".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

bool IsClosedFolder(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || !IsRootsOrUsers(st)) {
        return false;
    }
    // Tested before the write bits, so mode 1777 passes here instead of failing on S_IWOTH.
    if ((st.st_mode & S_ISVTX) != 0) {
        return true;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        return false;
    }
    return (st.st_mode & S_IWGRP) == 0 || IsUsersOwnGroup(st.st_gid);
}

std::optional<std::string> OpenFolderOnTheWay(const std::string& folder, const std::string& top) {
    // `end` is the length of the prefix under test. For "/usr/lib" from "/", it goes 1, 4, 8: "/",
    // "/usr", "/usr/lib".
    std::size_t end = top.size() <= 1 ? 1 : top.size();
    if (folder.compare(0, end, top.size() <= 1 ? std::string("/") : top) != 0) {
        return folder;
    }
    for (;;) {
        const std::string step = folder.substr(0, end);
        struct stat st {};
        if (::stat(step.c_str(), &st) != 0 || !IsClosedFolder(st)) {
            return step;
        }
        if (end >= folder.size()) {
            return std::nullopt;
        }
        const std::size_t slash = folder.find('/', end + 1);
        end = slash == std::string::npos ? folder.size() : slash;
    }
}

std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

TrustedFile OpenTrustedFile(const std::string& path, int flags) {
    TrustedFile file;
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) {
        file.error = errno;
        return file;
    }
    // Where the opened file is now: its folders are the ones that count.
    char real[PATH_MAX];
    // readlink adds no NUL and cuts silently, so a result that fills the buffer counts as a
    // failure.
    const ssize_t n = ::readlink(DescriptorPath(fd.get()).c_str(), real, sizeof real);
    struct stat st {};
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof real || real[0] != '/' ||
        ::fstat(fd.get(), &st) != 0) {
        file.open = path;
        return file;
    }
    file.real.assign(real, static_cast<std::size_t>(n));
    // Stricter than for folders: group write is refused even when the group is the user's own.
    if (!S_ISREG(st.st_mode) || !IsRootsOrUsers(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        file.open = file.real;
        return file;
    }
    if (const std::optional<std::string> open = OpenFolderOnTheWay(FolderOf(file.real))) {
        file.open = *open;
        return file;
    }
    // Reached only when every check passed; on the earlier returns the local `fd` closes the
    // descriptor.
    file.fd = std::move(fd);
    return file;
}

}  // namespace adjust
