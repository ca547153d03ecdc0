#include "settings/settingsreplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/uniquefd.h"

namespace adjust::settings_file {

namespace {

bool WriteAll(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fresh files are named ".<name>.<12 of [0-9a-z]>" beside the settings file;
// only names of this pattern are ever removed as left over.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kSuffix = 12;

std::string FreshStem(const std::string& target) {
    static constexpr std::size_t kMaxName = 255;
    std::string base = NameOf(target);
    // ".<name>.<suffix>" must stay a valid file name.
    const std::size_t room = kMaxName - kSuffix - 2;
    if (base.size() > room) {
        base.resize(room);
    }
    return "." + base + ".";
}

bool IsFreshName(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + kSuffix || !name.starts_with(stem)) {
        return false;
    }
    const std::string_view digits(kDigits, sizeof kDigits - 1);
    return name.substr(stem.size()).find_first_not_of(digits) == std::string_view::npos;
}

int RandomFreshName(const std::string& target, std::string& name) {
    unsigned char random[kSuffix];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return LastError();
    }
    name = FolderOf(target) + "/" + FreshStem(target);
    for (const unsigned char r : random) {
        name.push_back(kDigits[r % (sizeof kDigits - 1)]);
    }
    return 0;
}

// The new content on its way into place: a file without a name where the file
// system allows (so that a crash leaves nothing), otherwise one under a fresh
// hidden name, removed again unless it was put in place. It stays locked while
// it lives, so a later save never takes it for one left by a crash.
class FreshFile {
public:
    FreshFile() = default;
    FreshFile(const FreshFile&) = delete;
    FreshFile& operator=(const FreshFile&) = delete;
    ~FreshFile() {
        if (!name_.empty()) {
            ::unlink(name_.c_str());
        }
    }

    int fd() const { return fd_.get(); }

    // Makes the file in the folder of `target`; `mode` is filtered by the umask.
    int Create(const std::string& target, mode_t mode) {
        static const bool canLinkUnnamed = ::access("/proc/self/fd", X_OK) == 0;
        if (canLinkUnnamed) {
            UniqueFd fd(::open(FolderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
            if (fd.valid()) {
                return Take(std::move(fd));
            }
            // Only a file system without unnamed files goes on to a named one.
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                return LastError();
            }
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name;
            if (const int e = RandomFreshName(target, name); e != 0) {
                return e;
            }
            UniqueFd fd(
                ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
            if (fd.valid()) {
                name_ = std::move(name);
                return Take(std::move(fd));
            }
            if (errno != EEXIST) {
                return LastError();
            }
        }
        return EEXIST;
    }

    // Puts the file in place at `target`, which must not exist: 0, kStartOver
    // when another save made it meanwhile, or an errno value.
    int LinkNew(const std::string& target) {
        if (name_.empty()) {
            if (LinkUnnamed(target) == 0) {
                return 0;
            }
            return errno == EEXIST ? kStartOver : LastError();
        }
        if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            name_.clear();
            return 0;
        }
        if (errno == EINVAL) {
            // A file system that cannot refuse to replace: a save that made the
            // same file at the same moment may lose its key to this one.
            if (::rename(name_.c_str(), target.c_str()) != 0) {
                return LastError();
            }
            name_.clear();
            return 0;
        }
        // ENOENT: a save that found the file made meanwhile took this one for
        // a leftover and removed it.
        return errno == EEXIST || errno == ENOENT ? kStartOver : LastError();
    }

    // Puts the file in place of `target`: 0, kInPlace when the folder does not
    // let us replace it (a sticky folder, a file of someone else), or an errno
    // value.
    int Replace(const std::string& target) {
        if (name_.empty()) {
            // No call replaces a name with an unnamed file: it gets a fresh
            // name and is renamed at once. A crash right between leaves that
            // name, which the next save removes.
            for (int attempt = 0;; ++attempt) {
                std::string name;
                if (const int e = RandomFreshName(target, name); e != 0) {
                    return e;
                }
                if (LinkUnnamed(name) == 0) {
                    name_ = std::move(name);
                    break;
                }
                if (errno != EEXIST || attempt == 100) {
                    return LastError();
                }
            }
        }
        if (::rename(name_.c_str(), target.c_str()) != 0) {
            if (errno == ENOENT) {
                return kStartOver;  // see LinkNew
            }
            return errno == EPERM || errno == EACCES ? kInPlace : LastError();
        }
        name_.clear();
        return 0;
    }

private:
    int Take(UniqueFd fd) {
        if (TryWriteLock(fd.get()) != 0) {
            return LastError();
        }
        fd_ = std::move(fd);
        return 0;
    }

    int LinkUnnamed(const std::string& name) const {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    }

    UniqueFd fd_;
    std::string name_;  // empty while the file has no name of its own
};

void SyncFolder(const std::string& folder) {
    // The rename is done by now and the content flushed, so the file is whole
    // either way; some file systems cannot sync a folder, which is no failure.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        ::fsync(dir.get());
    }
}

}  // namespace

// The errno of a call that failed; never 0, so that a failure always carries a
// reason to the error box.
int LastError() {
    return errno != 0 ? errno : EIO;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Takes, without waiting, an open-file-description write lock on the whole of
// the file open for writing as `fd`: 0, or -1 with errno. Only a descriptor
// open for writing can take one, and it excludes every other lock on the
// file, so no two saves hold it at once.
int TryWriteLock(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file, however long
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// Takes the save lock on `fd`, the file about to be changed, open for reading
// and writing. Every saver takes it, so two saves never interleave, and it is
// a write lock, which only those who may write the file can hold. A save
// waits while a write lock is in the way, but at most 10 seconds: it then
// gives up with EWOULDBLOCK rather than hang the program for good. Anyone who
// may read the file can hold a read lock on it, which keeps a write lock out
// but is no save's (saves never take one): a save does not wait for readers
// and goes ahead without the lock; two saves that meet just then are not kept
// apart, but no reader can hold saves off.
int LockForSave(int fd) {
    constexpr long kMaxWaitMicros = 10L * 1000 * 1000;
    long waited = 0;
    long pause = 50;
    int released = 0;
    for (;;) {
        if (TryWriteLock(fd) == 0) {
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EACCES) {
            return LastError();
        }
        // What is in the way: a whole-file write lock and any other lock on
        // the file cannot both be held, so a read lock reported here means
        // that no save holds the file.
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_GETLK, &held) != 0) {
            return LastError();
        }
        if (held.l_type == F_RDLCK) {
            return 0;
        }
        // Released meanwhile: a save that just ended, or a reader taking and
        // dropping read locks, who must not keep the save spinning either.
        if (held.l_type == F_UNLCK) {
            if (++released < 3) {
                continue;
            }
            return 0;
        }
        if (waited >= kMaxWaitMicros) {
            return EWOULDBLOCK;
        }
        ::usleep(static_cast<useconds_t>(pause));
        waited += pause;
        pause = std::min(pause * 2, 5000L);
    }
}

// Removes fresh files that saves of `target` killed midway left behind. Runs
// under the lock of `target`, so no live save of it is midway; a fresh file is
// also locked while its save lives. Only our own names, only regular files of
// ours with no other link, only unlocked ones; a folder we cannot read is
// passed by.
void RemoveLeftovers(const std::string& target) {
    DIR* dir = ::opendir(FolderOf(target).c_str());
    if (dir == nullptr) {
        return;
    }
    const std::string stem = FreshStem(target);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (IsFreshName(entry->d_name, stem)) {
            names.emplace_back(entry->d_name);
        }
    }
    const int dirFd = ::dirfd(dir);
    for (const std::string& name : names) {
        UniqueFd fd(
            ::openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || st.st_nlink != 1 || TryWriteLock(fd.get()) != 0) {
            continue;
        }
        struct stat named {};
        if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

// Puts `bytes` in place of `target` by a fresh file renamed over it, with the
// owner, group and mode of the old file (`old`). Returns kInPlace when that
// cannot be done without changing them.
int ReplaceByRename(const std::string& target, std::string_view bytes, const struct stat& old) {
    FreshFile fresh;
    // Readable only by us until it has the old file's permissions.
    if (const int e = fresh.Create(target, 0600); e != 0) {
        // A folder we may not write to (a file made writable for us in a
        // system folder) is rewritten in place; any other failure, such as a
        // full disk, is no reason to risk the old content.
        return e == EACCES || e == EPERM || e == EROFS ? kInPlace : e;
    }
    if (!WriteAll(fresh.fd(), bytes, 0)) {
        return LastError();
    }
    // The owner first: changing it clears set-id bits, which fchmod then sets
    // again. A file of another user or group than ours (a shared file in a
    // group folder) is rewritten in place rather than taken over.
    if (::fchown(fresh.fd(), old.st_uid, old.st_gid) != 0 ||
        ::fchmod(fresh.fd(), old.st_mode & 07777) != 0) {
        return kInPlace;
    }
    if (::fsync(fresh.fd()) != 0) {
        return LastError();
    }
    const int e = fresh.Replace(target);
    if (e == 0) {
        SyncFolder(FolderOf(target));
    }
    return e;
}

// Makes `target`, which did not exist, with `bytes`.
int CreateNew(const std::string& target, std::string_view bytes) {
    FreshFile fresh;
    if (const int e = fresh.Create(target, 0666); e != 0) {
        return e;
    }
    if (!WriteAll(fresh.fd(), bytes, 0) || ::fsync(fresh.fd()) != 0) {
        return LastError();
    }
    const int e = fresh.LinkNew(target);
    if (e == 0) {
        SyncFolder(FolderOf(target));
    }
    return e;
}

// Rewrites the open, locked file `fd` with exactly `bytes`.
int RewriteInPlace(int fd, std::string_view bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return LastError();
    }
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
        return EFBIG;
    }
    const auto newSize = static_cast<off_t>(bytes.size());
    if (newSize > st.st_size) {
        // posix_fallocate returns its error and leaves errno alone.
        if (const int e = ::posix_fallocate(fd, st.st_size, newSize - st.st_size); e != 0) {
            // Claiming the room may have grown the file partly: shrink it
            // back. The save fails with fallocate's error either way.
            [[maybe_unused]] const int shrunk = ::ftruncate(fd, st.st_size);
            return e;
        }
    }
    if (!WriteAll(fd, bytes, 0) || ::ftruncate(fd, newSize) != 0 || ::fsync(fd) != 0) {
        return LastError();
    }
    return 0;
}

}  // namespace adjust::settings_file
