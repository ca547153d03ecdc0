// Saving must never leave a damaged settings file: not on a full disk, not when
// the program dies in the middle, not in a folder it may not write to.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "settings/settings.h"
#include "tempfolder.h"

namespace adjust {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

constexpr uid_t kNobody = 65534;

// Collects what went wrong inside a forked child, where gtest cannot report.
struct ChildReport {
    std::string text;
    void Expect(bool ok, const std::string& what) {
        if (!ok) {
            text += what + "\n";
        }
    }
};

// Runs `body` in a forked child (its own mount namespace or user id stay
// there) and returns its report: empty when all went well, "SKIP: ..." when
// the system does not allow what the test needs.
std::string RunInChild(const std::function<void(ChildReport&)>& body) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return "fork failed";
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        ChildReport report;
        body(report);
        const char* p = report.text.data();
        std::size_t left = report.text.size();
        while (left > 0) {
            const ssize_t n = ::write(pipeFds[1], p, left);
            if (n <= 0) {
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += "child did not end normally\n";
    }
    return text;
}

#define EXPECT_CHILD_OK(report)           \
    do {                                  \
        const std::string r_ = (report);  \
        if (r_.rfind("SKIP: ", 0) == 0) { \
            GTEST_SKIP() << r_.substr(6); \
        }                                 \
        EXPECT_EQ(r_, "");                \
    } while (false)

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A settings file of about `size` bytes: a setup section and comment lines.
std::string SettingsOfSize(std::size_t size, const std::string& adjust) {
    std::string text = "\r\n[setup]\r\ntype=lan\r\nadjust=" + adjust + "\r\n";
    while (text.size() + 62 <= size) {
        text += "; " + std::string(58, 'c') + "\r\n";
    }
    return text;
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string Value(const std::string& path, const char* key) {
    std::string out;
    ReadSetting(path, "setup", key, out, "<default>");
    return out;
}

TEST(SettingsSafety, FullDiskLeavesTheOldFileWhole) {
    TempFolder folder;
    const std::string dir = folder.path();
    const std::string report = RunInChild([&](ChildReport& r) {
        if (::unshare(CLONE_NEWNS) != 0) {
            r.text = "SKIP: " + Errno("no private mount namespace");
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
            r.text = "SKIP: " + Errno("cannot mount a small tmpfs");
            return;
        }
        // Nearly a page each, so that the longer host line needs a new one.
        const std::string old = SettingsOfSize(4000, "0");
        const std::string renamed = dir + "/renamed.dat";
        const std::string linked = dir + "/linked.dat";
        WriteBytes(renamed, old);
        WriteBytes(linked, old);
        r.Expect(::link(linked.c_str(), (dir + "/linked2.dat").c_str()) == 0, Errno("link"));

        const std::string filler = dir + "/filler";
        {
            std::FILE* f = std::fopen(filler.c_str(), "wb");
            const std::string block(4096, 'f');
            while (f != nullptr && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
                   std::fflush(f) == 0) {
            }
            if (f != nullptr) {
                std::fclose(f);
            }
        }
        const std::set<std::string> before = Names(dir);
        const std::string host(200, 'h');
        r.Expect(WriteSetting(renamed, "setup", "host", host) == -1, "renamed: write succeeded");
        r.Expect(ReadBytes(renamed) == old, "renamed: old content damaged");
        r.Expect(WriteSetting(renamed, "setup", "adjust", "1") == -1,
                 "renamed: same-size write succeeded");
        r.Expect(ReadBytes(renamed) == old, "renamed: old content damaged by same-size write");
        r.Expect(WriteSetting(linked, "setup", "host", host) == -1, "linked: write succeeded");
        r.Expect(ReadBytes(linked) == old, "linked: old content damaged");
        r.Expect(WriteSetting(dir + "/new.dat", "setup", "type", "lan") == -1,
                 "new: write succeeded");
        r.Expect(Names(dir) == before, "files left behind or lost");

        ::unlink(filler.c_str());
        for (const std::string& path : {renamed, linked, dir + "/new.dat"}) {
            r.Expect(WriteSetting(path, "setup", "host", host) == 0, path + ": write failed");
            r.Expect(Value(path, "host") == host, path + ": host not saved");
        }
        r.Expect(ReadBytes(dir + "/linked2.dat") == ReadBytes(linked), "hard link split");
    });
    EXPECT_CHILD_OK(report);
}

// How a save ended when its process was killed at its `killAt`-th system-call
// stop (entry or exit); a save that got no further ends on its own.
enum class SaveEnd { kKilled, kCompleted, kNoTrace, kBroken };

SaveEnd SaveKilledAt(const std::string& path, int killAt) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return SaveEnd::kBroken;
    }
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            ::_exit(3);
        }
        ::raise(SIGSTOP);
        ::_exit(WriteSetting(path, "setup", "adjust", "-30") == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status) == 3 ? SaveEnd::kNoTrace : SaveEnd::kBroken;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int stops = 0;
    int pass = 0;  // a signal the child got, handed on
    for (;;) {
        if (stops == killAt) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return SaveEnd::kKilled;
        }
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass)));
        pass = 0;
        if (::waitpid(pid, &status, 0) != pid) {
            return SaveEnd::kBroken;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status) == 0 ? SaveEnd::kCompleted : SaveEnd::kBroken;
        }
        if (!WIFSTOPPED(status)) {
            return SaveEnd::kBroken;
        }
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            ++stops;
        } else {
            pass = WSTOPSIG(status);
        }
    }
}

// The process dies at every system call of a save in turn, before and after
// it: the file is always the old one or the new one, whole.
TEST(SettingsSafety, KilledWriterLeavesOldOrNewFile) {
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    const std::string initial = SettingsOfSize(100 * 1000, "0");
    WriteBytes(path, initial);
    ASSERT_EQ(WriteSetting(path, "setup", "adjust", "-30"), 0);  // a longer file
    const std::string saved = *ReadBytes(path);
    ASSERT_NE(saved, initial);

    int killAt = 0;
    bool sawOld = false;
    bool sawNew = false;
    for (;; ++killAt) {
        ASSERT_LT(killAt, 5000) << "the save never ended";
        WriteBytes(path, initial);
        const SaveEnd end = SaveKilledAt(path, killAt);
        if (end == SaveEnd::kNoTrace) {
            GTEST_SKIP() << "cannot trace a child process here";
        }
        ASSERT_NE(end, SaveEnd::kBroken) << "stop " << killAt;
        const std::optional<std::string> now = ReadBytes(path);
        ASSERT_TRUE(now.has_value());
        if (end == SaveEnd::kCompleted) {
            EXPECT_EQ(*now, saved);
            break;
        }
        ASSERT_TRUE(*now == initial || *now == saved)
            << "killed at stop " << killAt << ": " << now->size() << " bytes";
        (*now == initial ? sawOld : sawNew) = true;
    }
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);  // killed after the rename, before the save returned
    // Kills between making the fresh file and renaming it leave it behind,
    // hidden beside the settings file, never in its place.
    EXPECT_GT(Names(folder.path()).size(), 1u);
    RecordProperty("system_call_stops", killAt);
}

TEST(SettingsSafety, SymbolicLinkStaysALink) {
    TempFolder folder;
    fs::create_directory(folder / "real");
    const std::string real = folder / "real/adjust.dat";
    WriteBytes(real, "[setup]\r\nport=80\r\n");
    fs::create_symlink("real/adjust.dat", folder / "link.dat");
    fs::create_symlink("real/later.dat", folder / "dangling.dat");

    ASSERT_EQ(WriteSetting(folder / "link.dat", "setup", "port", "8080"), 0);
    ASSERT_EQ(WriteSetting(folder / "dangling.dat", "setup", "type", "lan"), 0);

    EXPECT_TRUE(fs::is_symlink(folder / "link.dat"));
    EXPECT_EQ(fs::read_symlink(folder / "link.dat"), "real/adjust.dat");
    EXPECT_EQ(ReadBytes(real), "[setup]\r\nport=8080\r\n");
    EXPECT_TRUE(fs::is_symlink(folder / "dangling.dat"));
    EXPECT_EQ(ReadBytes(folder / "real/later.dat"), "\r\n[setup]\r\ntype=lan\r\n");
    EXPECT_EQ(Names(folder / "real"), (std::set<std::string>{"adjust.dat", "later.dat"}));
}

TEST(SettingsSafety, ReplacedFileKeepsModeAndOwner) {
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    WriteBytes(path, "[setup]\r\nport=80\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    ASSERT_EQ(WriteSetting(path, "setup", "port", "8080"), 0);

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "expected a fresh file renamed into place";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(Names(folder.path()), std::set<std::string>{"adjust.dat"});
}

TEST(SettingsSafety, NewFileGetsTheUsualMode) {
    TempFolder folder;
    const mode_t saved = ::umask(027);
    const int rc = WriteSetting(folder / "adjust.dat", "setup", "type", "dialup");
    ::umask(saved);
    ASSERT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "adjust.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SettingsSafety, HardLinkedFileIsRewrittenInPlace) {
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    WriteBytes(path, "[setup]\r\nport=80\r\nhost=a-rather-long-proxy-name\r\n");
    fs::create_hard_link(path, folder / "other.dat");
    ASSERT_EQ(WriteSetting(path, "setup", "port", "8080"), 0);
    ASSERT_EQ(WriteSetting(path, "setup", "host", "p"), 0);  // shrinks the file
    const std::string expected = "[setup]\r\nport=8080\r\nhost=p\r\n";
    EXPECT_EQ(ReadBytes(path), expected);
    EXPECT_EQ(ReadBytes(folder / "other.dat"), expected);
    EXPECT_EQ(fs::hard_link_count(path), 2u);
}

// As an ordinary user (root may write anywhere): a file made writable for the
// user in a folder it may not write to is saved in place; a file the user may
// not write or read is left alone, even in a folder it may write to.
TEST(SettingsSafety, FolderAndFilePermissionsAreHonoured) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to prepare files for another user";
    }
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string closed = folder / "closed";  // root's, not writable for nobody
    const std::string open = folder / "open";      // nobody's
    fs::create_directory(closed);
    fs::create_directory(open);
    ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
    ASSERT_EQ(::chown(open.c_str(), kNobody, kNobody), 0);

    const std::string original = "[setup]\r\nport=80\r\n";
    const auto prepare = [&](const std::string& path, mode_t mode) {
        WriteBytes(path, original);
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const std::string inPlace = closed + "/adjust.dat";
    const std::string readOnly = open + "/readonly.dat";
    const std::string writeOnly = open + "/writeonly.dat";
    prepare(inPlace, 0644);
    prepare(readOnly, 0444);
    prepare(writeOnly, 0200);
    struct stat before {};
    ASSERT_EQ(::stat(inPlace.c_str(), &before), 0);

    const std::string report = RunInChild([&](ChildReport& r) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            r.text = "SKIP: " + Errno("cannot become nobody");
            return;
        }
        r.Expect(WriteSetting(inPlace, "setup", "port", "8080") == 0, "in place: write failed");
        r.Expect(WriteSetting(inPlace, "setup", "host", "proxy") == 0, "in place: grow failed");
        r.Expect(WriteSetting(readOnly, "setup", "port", "8080") == -1, "read-only file written");
        r.Expect(WriteSetting(writeOnly, "setup", "port", "8080") == -1,
                 "unreadable file written from nothing");
        r.Expect(Value(writeOnly, "port") == "<default>", "unreadable file read");
        r.Expect(WriteSetting(closed + "/new.dat", "setup", "port", "1") == -1,
                 "file made in a closed folder");
    });
    EXPECT_CHILD_OK(report);

    struct stat after {};
    ASSERT_EQ(::stat(inPlace.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(ReadBytes(inPlace), "[setup]\r\nport=8080\r\nhost=proxy\r\n");
    EXPECT_EQ(ReadBytes(readOnly), original);
    EXPECT_EQ(ReadBytes(writeOnly), original);
    EXPECT_EQ(Names(closed), std::set<std::string>{"adjust.dat"});
    EXPECT_EQ(Names(open), (std::set<std::string>{"readonly.dat", "writeonly.dat"}));
}

}  // namespace
}  // namespace adjust
