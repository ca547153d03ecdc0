#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/uniquefd.h"
#include "settings/settings.h"
#include "settings/settingstext.h"

namespace adjust {
namespace {

enum class ReadResult { kOk, kMissing, kFailed };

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

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A save that found the file changed under it (replaced by another saver, or a
// link put in its place) starts over; errno values are all positive.
constexpr int kStartOver = -1;
// The fresh-file way cannot keep what must stay (owner, group, mode, the
// folder's rules): the file is rewritten in place instead.
constexpr int kInPlace = -2;
constexpr int kAttempts = 1000;

// A folder where anyone may add names but only owners remove them (sticky and
// world-writable, like /tmp): a name in it may have been planted by any
// account.
bool IsSharedFolder(const struct stat& folder) {
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
}

// Sets `target` to the file that `path` finally names, following symbolic
// links; the result may not exist yet (a link to a file still to be made).
// In a shared folder a link is followed only when the user or the folder's
// owner owns it, as the kernel does with protected_symlinks: otherwise another
// account could plant a link that makes a save rewrite any file of the
// user's, or a read take that account's settings. Returns 0 or an errno value
// (EACCES for such a link).
int ResolveTarget(const std::string& path, std::string& target) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                target = std::move(current);
                return 0;
            }
            return LastError();
        }
        if (!S_ISLNK(st.st_mode)) {
            target = std::move(current);
            return 0;
        }
        const std::string folder = FolderOf(current);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0) {
            return LastError();
        }
        if (IsSharedFolder(dir) && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid) {
            return EACCES;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), link, sizeof link);
        if (n < 0) {
            // Replaced since the look: look again from the start.
            return errno == EINVAL || errno == ENOENT ? kStartOver : LastError();
        }
        if (n == 0 || static_cast<std::size_t>(n) >= sizeof link) {
            return ENAMETOOLONG;
        }
        std::string next(link, static_cast<std::size_t>(n));
        if (next.front() != '/') {
            next = std::string(folder).append("/").append(next);
        }
        current = std::move(next);
    }
    return ELOOP;
}

int ReadAll(int fd, std::string& bytes) {
    bytes.clear();
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return LastError();
        }
        if (n == 0) {
            return 0;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Whether the file `st` at `target` may be used, judged by its owner: 0 or
// EACCES.
// In a shared folder a file may have been planted by another account:
//   - for reading, only a file of the user's, the folder owner's or root's is
//     taken, so that nobody else can hand the user a time page or a proxy;
//   - for saving, only a file of the user's with no other name, or one of the
//     folder owner's, is changed (the kernel's protected_hardlinks rule, kept
//     even where the kernel does not apply it): a name that another account
//     linked to a private file of the user's must not make a save write into
//     that file, nor may a save write into a file of a third account.
// Elsewhere every file that can be opened is used as ever.
enum class Use { kRead, kSave };
int CheckOwner(const std::string& target, const struct stat& st, Use use) {
    struct stat dir {};
    if (::stat(FolderOf(target).c_str(), &dir) != 0) {
        return LastError();
    }
    if (!IsSharedFolder(dir)) {
        return 0;
    }
    const uid_t user = ::geteuid();
    if (use == Use::kRead) {
        return st.st_uid == user || st.st_uid == dir.st_uid || st.st_uid == 0 ? 0 : EACCES;
    }
    if (st.st_uid == user) {
        return st.st_nlink == 1 ? 0 : EACCES;
    }
    return st.st_uid == dir.st_uid ? 0 : EACCES;
}

// The whole content of the regular file at `path`, the file found as a save
// finds it (links in shared folders followed only from trusted owners, and a
// file planted there read as unreadable).
ReadResult ReadFileBytes(const std::string& path, std::string& bytes) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string target;
        const int resolved = ResolveTarget(path, target);
        if (resolved == kStartOver) {
            continue;
        }
        if (resolved != 0) {
            return ReadResult::kFailed;
        }
        // O_NOFOLLOW: a link put in its place since the look is looked at
        // again. O_NONBLOCK: a FIFO at the settings path must not hang the
        // program; it is refused below as not a regular file.
        UniqueFd fd(
            ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd.valid()) {
            if (errno == ELOOP) {
                continue;
            }
            return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            CheckOwner(target, st, Use::kRead) != 0) {
            return ReadResult::kFailed;
        }
        return ReadAll(fd.get(), bytes) == 0 ? ReadResult::kOk : ReadResult::kFailed;
    }
    return ReadResult::kFailed;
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
            // Claiming the room may have grown the file partly.
            (void)::ftruncate(fd, st.st_size);
            return e;
        }
    }
    if (!WriteAll(fd, bytes, 0) || ::ftruncate(fd, newSize) != 0 || ::fsync(fd) != 0) {
        return LastError();
    }
    return 0;
}

// The new text (LF line ends) for the current one, or nothing when it would not
// read back as written.
using Change = std::function<std::optional<std::string>(std::string_view text)>;

// One try at a save: 0, kStartOver, or an errno value.
int SaveOnce(const std::string& path, const Change& change) {
    std::string target;
    if (const int e = ResolveTarget(path, target); e != 0) {
        return e;
    }
    // Read and write: a file we may not change is left alone before anything
    // is made. O_NOFOLLOW: a link put in its place since the look is looked at
    // again. O_NONBLOCK: a FIFO there must not hang the program.
    UniqueFd file(::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        if (errno == ELOOP) {
            return kStartOver;
        }
        if (errno != ENOENT) {
            return LastError();
        }
        const std::optional<std::string> text = change("");
        return text ? CreateNew(target, settings_text::Encode(*text)) : EINVAL;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return LastError();
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    if (const int e = LockForSave(file.get()); e != 0) {
        return e;
    }
    // While we waited, another save may have renamed a new file into place:
    // that one is the file to change.
    struct stat named {};
    if (::lstat(target.c_str(), &named) != 0) {
        return errno == ENOENT ? kStartOver : LastError();
    }
    if (named.st_dev != st.st_dev || named.st_ino != st.st_ino || ::fstat(file.get(), &st) != 0) {
        return kStartOver;
    }
    if (const int e = CheckOwner(target, st, Use::kSave); e != 0) {
        return e;
    }
    std::string bytes;
    if (const int e = ReadAll(file.get(), bytes); e != 0) {
        return e;
    }
    const std::optional<std::string> text = change(settings_text::Decode(bytes));
    if (!text) {
        return EINVAL;
    }
    const std::string encoded = settings_text::Encode(*text);
    RemoveLeftovers(target);
    if (st.st_nlink == 1) {
        const int e = ReplaceByRename(target, encoded, st);
        if (e != kInPlace) {
            return e;
        }
    }
    return RewriteInPlace(file.get(), encoded);
}

// Saves with `change`, starting over while other saves replace the file under
// it. Returns 0, or -1 with errno telling why.
int Save(const std::string& path, const Change& change) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int result = SaveOnce(path, change);
        if (result == 0) {
            return 0;
        }
        if (result != kStartOver) {
            errno = result;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

std::string MakeSettingPath(std::string_view programPath) {
    const std::size_t slash = programPath.rfind('/');
    const std::size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t dot = programPath.rfind('.');
    std::string path(programPath);
    if (dot != std::string_view::npos && dot > nameStart) {
        path.resize(dot);
    }
    return path + ".dat";
}

int ReadSetting(const std::string& path, std::string_view section, std::string_view key,
                std::string& out, std::string_view defaultValue) {
    out.assign(defaultValue);
    std::string bytes;
    if (ReadFileBytes(path, bytes) != ReadResult::kOk) {
        return 0;
    }
    const std::optional<std::string> value =
        settings_text::FindValue(settings_text::Decode(bytes), section, key);
    if (value) {
        out = *value;
    }
    return 0;
}

int WriteSetting(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view value) {
    return Save(path, [&](std::string_view text) {
        return settings_text::SetValue(text, section, key, value);
    });
}

int ReplaceSettingFile(const std::string& path, std::string_view text) {
    return Save(path, [&](std::string_view) { return std::optional<std::string>(text); });
}

}  // namespace adjust
