#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "settings/settings.h"
#include "settings/settingstext.h"

namespace adjust {
namespace {

// Closes its descriptor unless it was handed over with Release().
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and tells whether the close (the last chance for the kernel
    // to report a failed write) succeeded.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

enum class ReadResult { kOk, kMissing, kFailed };

// The whole content of the regular file at `path`.
ReadResult ReadFileBytes(const std::string& path, std::string& bytes) {
    // O_NONBLOCK: a FIFO at the settings path must not hang the program; it is
    // refused below as not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ReadResult::kFailed;
    }
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return ReadResult::kFailed;
        }
        if (n == 0) {
            return ReadResult::kOk;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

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

// The file that `path` finally names, following symbolic links; the result may
// not exist yet (a link to a file still to be made).
std::optional<std::string> FollowLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return current;
            }
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) {
            return current;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(current.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
            return std::nullopt;
        }
        std::string next(target, static_cast<std::size_t>(n));
        if (next.front() != '/') {
            next = FolderOf(current).append("/").append(next);
        }
        current = std::move(next);
    }
    return std::nullopt;
}

// A new, empty file in the folder of `target`, created exclusively under a
// fresh hidden name; `mode` is filtered by the umask. Sets errno on failure.
UniqueFd CreateFreshBeside(const std::string& target, mode_t mode, std::string& freshPath) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static constexpr std::size_t kSuffix = 12;
    static constexpr std::size_t kMaxName = 255;
    std::string base = NameOf(target);
    // ".<name>.<suffix>" must stay a valid file name.
    const std::size_t room = kMaxName - kSuffix - 2;
    if (base.size() > room) {
        base.resize(room);
    }
    const std::string stem = FolderOf(target) + "/." + base + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[kSuffix];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return UniqueFd();
        }
        std::string name = stem;
        for (const unsigned char r : random) {
            name.push_back(kDigits[r % (sizeof kDigits - 1)]);
        }
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        if (fd.valid()) {
            freshPath = std::move(name);
            return fd;
        }
        if (errno != EEXIST) {
            return UniqueFd();
        }
    }
    errno = EEXIST;
    return UniqueFd();
}

void SyncFolder(const std::string& folder) {
    // The rename is done by now and the content flushed, so the file is whole
    // either way; some file systems cannot sync a folder, which is no failure.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        ::fsync(dir.get());
    }
}

// Fills the fresh file, gives it `like`'s permissions (when given), flushes it
// and renames it over `target`. Removes the fresh file on any failure.
bool CommitFresh(UniqueFd fd, const std::string& freshPath, const std::string& target,
                 std::string_view bytes, const struct stat* like) {
    bool ok = WriteAll(fd.get(), bytes, 0);
    if (ok && like != nullptr) {
        // The owner first: changing it clears set-id bits, which fchmod then
        // sets again where they are allowed. Owner and group are kept only
        // where the system lets us; the content matters more.
        if (::fchown(fd.get(), like->st_uid, like->st_gid) != 0) {
            (void)::fchown(fd.get(), static_cast<uid_t>(-1), like->st_gid);
        }
        ok = ::fchmod(fd.get(), like->st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    ok = ok && ::rename(freshPath.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(freshPath.c_str());
        return false;
    }
    SyncFolder(FolderOf(target));
    return true;
}

// Rewrites the open file `fd` (of size `oldSize`) with `bytes`.
bool RewriteInPlace(UniqueFd fd, off_t oldSize, std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
        return false;
    }
    const auto newSize = static_cast<off_t>(bytes.size());
    if (newSize > oldSize && ::posix_fallocate(fd.get(), oldSize, newSize - oldSize) != 0) {
        // Claiming the room may have grown the file partly.
        (void)::ftruncate(fd.get(), oldSize);
        return false;
    }
    bool ok = WriteAll(fd.get(), bytes, 0);
    ok = ok && (newSize >= oldSize || ::ftruncate(fd.get(), newSize) == 0);
    ok = ok && ::fsync(fd.get()) == 0;
    return fd.Close() && ok;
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
    std::string bytes;
    // Only a missing file counts as empty: one that exists but cannot be read
    // would lose every other setting if it were written from nothing.
    if (ReadFileBytes(path, bytes) == ReadResult::kFailed) {
        return -1;
    }
    const std::optional<std::string> text =
        settings_text::SetValue(settings_text::Decode(bytes), section, key, value);
    if (!text) {
        return -1;
    }
    return ReplaceSettingFile(path, *text);
}

int ReplaceSettingFile(const std::string& path, std::string_view text) {
    const std::string bytes = settings_text::Encode(text);
    const std::optional<std::string> target = FollowLinks(path);
    if (!target) {
        return -1;
    }
    std::string freshPath;
    // Opening for writing is the test of whether we may change the file at
    // all: a rename alone would also replace a file that is read-only to us.
    UniqueFd file(::open(target->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        if (errno != ENOENT) {
            return -1;
        }
        UniqueFd fresh = CreateFreshBeside(*target, 0666, freshPath);
        if (!fresh.valid()) {
            return -1;
        }
        return CommitFresh(std::move(fresh), freshPath, *target, bytes, nullptr) ? 0 : -1;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    if (st.st_nlink == 1) {
        // Readable only by us until it has the old file's permissions.
        UniqueFd fresh = CreateFreshBeside(*target, 0600, freshPath);
        if (fresh.valid()) {
            file.Close();
            return CommitFresh(std::move(fresh), freshPath, *target, bytes, &st) ? 0 : -1;
        }
        // A folder we may not write to (a file made writable for us in a
        // system folder) is rewritten in place; any other failure, such as a
        // full disk, is no reason to risk the old content.
        if (errno != EACCES && errno != EPERM && errno != EROFS) {
            return -1;
        }
    }
    return RewriteInPlace(std::move(file), st.st_size, bytes) ? 0 : -1;
}

}  // namespace adjust
