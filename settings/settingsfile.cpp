// The settings file's routines (settings/settings.h): reading a value, and a
// save, which reads, changes and writes the file under its lock. The file
// work of a save is settings/settingsreplace; the lines, settings/settingstext.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/trustedfile.h"
#include "platform/uniquefd.h"
#include "settings/settings.h"
#include "settings/settingsreplace.h"
#include "settings/settingstext.h"

namespace adjust {
namespace {

using namespace settings_file;

enum class ReadResult { kOk, kMissing, kFailed, kTooLarge, kOpenFolder };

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

// Reads the whole file into `bytes`: 0, an errno value, or EFBIG when it
// holds more than `limit` bytes (read no further than just past it).
int ReadAll(int fd, std::string& bytes, std::size_t limit = SIZE_MAX) {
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
        if (bytes.size() > limit) {
            bytes.clear();
            return EFBIG;
        }
    }
}

// The user's home folder, by its real path: HOME when it is absolute, else
// the user database's; empty when there is none.
std::string RealHome() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::geteuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
        return {};
    }
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(home, nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// The first folder on the way to the file `target` (from the user's home
// when it lies below it, else from /, down to its own folder, by their real
// paths) that another account may change, or nothing when there is none.
// A folder that cannot be looked at counts as such a folder.
std::optional<std::string> OpenFolderOnTheWayTo(const std::string& target) {
    const std::string folder = FolderOf(target);
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) {
        return folder;
    }
    const std::string real = resolved.get();
    const std::string home = RealHome();
    const bool belowHome = !home.empty() && home != "/" &&
                           (real == home || (real.starts_with(home) && real[home.size()] == '/'));
    return adjust::OpenFolderOnTheWay(real, belowHome ? home : std::string("/"));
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
ReadResult ReadFileBytes(const std::string& path, std::string& bytes,
                         std::string* openFolder = nullptr) {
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
        if (const std::optional<std::string> open = OpenFolderOnTheWayTo(target)) {
            if (openFolder != nullptr) {
                *openFolder = *open;
            }
            return ReadResult::kOpenFolder;
        }
        // Bounded whatever the file claims: it may grow while it is read.
        const int read = ReadAll(fd.get(), bytes, kSettingFileLimit);
        if (read == EFBIG) {
            return ReadResult::kTooLarge;
        }
        return read == 0 ? ReadResult::kOk : ReadResult::kFailed;
    }
    return ReadResult::kFailed;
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
    // A file too large to be ours is left alone (EFBIG), unread beyond that.
    std::string bytes;
    if (const int e = ReadAll(file.get(), bytes, kSettingFileLimit); e != 0) {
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
    FindSetting(ReadSettingText(path), section, key, out, defaultValue);
    return 0;
}

std::optional<std::string> ReadSettingText(const std::string& path, SettingFileRefusal* refusal) {
    std::string bytes;
    std::string folder;
    const ReadResult result = ReadFileBytes(path, bytes, &folder);
    if (refusal != nullptr) {
        *refusal = {};
        if (result == ReadResult::kTooLarge) {
            refusal->kind = SettingFileRefusal::Kind::kTooLarge;
        } else if (result == ReadResult::kOpenFolder) {
            refusal->kind = SettingFileRefusal::Kind::kOpenFolder;
            refusal->folder = std::move(folder);
        }
    }
    if (result != ReadResult::kOk) {
        return std::nullopt;
    }
    return settings_text::Decode(bytes);
}

void FindSetting(const std::optional<std::string>& text, std::string_view section,
                 std::string_view key, std::string& out, std::string_view defaultValue) {
    out.assign(defaultValue);
    if (!text) {
        return;
    }
    const std::optional<std::string> value = settings_text::FindValue(*text, section, key);
    if (value) {
        out = *value;
    }
}

SettingFileRefusal RefusalOfSettingFile(const std::string& path) {
    SettingFileRefusal refusal;
    (void)ReadSettingText(path, &refusal);
    return refusal;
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
