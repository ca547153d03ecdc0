// Saving must never leave a damaged settings file: not on a full disk, not when
// the program dies in the middle, not in a folder it may not write to.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "savedsettings.h"
#include "settings/settings.h"
#include "tempfolder.h"

namespace adjust {
namespace {

namespace fs = std::filesystem;
using test::Names;
using test::ReadBytes;
using test::TempFolder;
using test::Value;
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
        // Each failure carries its reason for the error box.
        const auto failsFull = [&](const std::string& path, const char* key,
                                   const std::string& value, const std::string& what) {
            errno = 0;
            r.Expect(WriteSetting(path, "setup", key, value) == -1, what + ": write succeeded");
            r.Expect(std::string(std::strerror(errno)) == "No space left on device",
                     what + ": reason \"" + std::strerror(errno) + "\"");
        };
        failsFull(renamed, "host", host, "renamed");
        r.Expect(ReadBytes(renamed) == old, "renamed: old content damaged");
        failsFull(renamed, "adjust", "1", "renamed, same size");
        r.Expect(ReadBytes(renamed) == old, "renamed: old content damaged by same-size write");
        failsFull(linked, "host", host, "linked");
        r.Expect(ReadBytes(linked) == old, "linked: old content damaged");
        failsFull(dir + "/new.dat", "type", "lan", "new");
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
    const std::string initial = SettingsOfSize(60 * 1000, "0");  // near the limit of 64 KiB
    WriteBytes(path, initial);
    ASSERT_EQ(WriteSetting(path, "setup", "adjust", "-30"), 0);  // a longer file
    const std::string saved = *ReadBytes(path);
    ASSERT_NE(saved, initial);

    int killAt = 0;
    bool sawOld = false;
    bool sawNew = false;
    int leftBehind = 0;  // kills that left a fresh file for the next save to remove
    const std::set<std::string> alone{"adjust.dat"};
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
            EXPECT_EQ(Names(folder.path()), alone);
            break;
        }
        ASSERT_TRUE(*now == initial || *now == saved)
            << "killed at stop " << killAt << ": " << now->size() << " bytes";
        (*now == initial ? sawOld : sawNew) = true;
        // The fresh file has no name for most of its life; what a kill in the
        // short named stretch leaves is hidden beside the settings file, and
        // the next save removes it.
        const std::set<std::string> names = Names(folder.path());
        ASSERT_LE(names.size(), 2u) << "killed at stop " << killAt;
        leftBehind += names.size() == 2 ? 1 : 0;
        ASSERT_EQ(WriteSetting(path, "setup", "port", "80"), 0);
        ASSERT_EQ(Names(folder.path()), alone) << "killed at stop " << killAt;
    }
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);  // killed after the rename, before the save returned
    RecordProperty("system_call_stops", killAt);
    RecordProperty("kills_leaving_a_fresh_file", leftBehind);
}

// The lock a save holds on the file it changes and on its fresh file: an
// open-file-description write lock on the whole file.
int OfdLock(int fd, short type = F_WRLCK) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// Fresh files of saves killed midway are removed by the next save, and nothing
// else: not a live save's (locked), not another user's, not another file's,
// not a link or a file with a second name, not a name of another pattern.
TEST(SettingsSafety, NextSaveRemovesOnlyLeftoverFreshFiles) {
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    WriteBytes(path, "[setup]\r\nport=80\r\n");
    WriteBytes(folder / "elsewhere", "keep");
    const std::string leftover = ".adjust.dat.abcdefghij01";
    const std::set<std::string> kept{
        ".adjust.dat.0123456789ab",   // locked below: a save still at work
        ".adjust.dat.nobodysfile0",   // another user's
        ".adjust.dat.abc",            // not the pattern
        ".adjust.dat.ABCDEFGHIJKL",   // not the pattern
        ".adjust.dat.abcdefghij012",  // not the pattern
        ".other.dat.abcdefghij01",    // another file's
        ".adjust.dat.linklinklink",   // a link
        ".adjust.dat.hardhardhard",   // a file with a second name
        ".adjust.dat.hardhardhar2",
    };
    for (const std::string& name : kept) {
        if (name != ".adjust.dat.linklinklink" && name != ".adjust.dat.hardhardhar2") {
            WriteBytes(folder / name, "x");
        }
    }
    WriteBytes(folder / leftover, "x");
    fs::create_symlink("elsewhere", folder / ".adjust.dat.linklinklink");
    fs::create_hard_link(folder / ".adjust.dat.hardhardhard", folder / ".adjust.dat.hardhardhar2");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((folder / ".adjust.dat.nobodysfile0").c_str(), kNobody, kNobody), 0);
    }
    // Locked as a live save locks its fresh file.
    const int busy = ::open((folder / ".adjust.dat.0123456789ab").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(OfdLock(busy), 0);

    ASSERT_EQ(WriteSetting(path, "setup", "port", "8080"), 0);
    ::close(busy);

    std::set<std::string> expected = kept;
    expected.insert({"adjust.dat", "elsewhere"});
    if (!root) {
        expected.erase(".adjust.dat.nobodysfile0");  // could not be made another user's
    }
    EXPECT_EQ(Names(folder.path()), expected);
    EXPECT_EQ(ReadBytes(folder / "elsewhere"), "keep");
    EXPECT_EQ(Value(path, "port"), "8080");
}

// Two programs saving at the same time, round after round, each its own keys
// with values that grow and shrink: after every round each key line is there
// once, whole, with the value its program wrote last. ADJUST_SAVE_ROUNDS and
// ADJUST_SAVES_PER_ROUND make the run longer (100 and 100 for a thorough one).
int FromEnv(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text == nullptr ? 0 : std::atoi(text);
    return value > 0 ? value : fallback;
}

std::string RoundValue(int writer, int round, int save) {
    const auto length = static_cast<std::size_t>(1 + (save * 37 + writer * 11) % 90);
    return std::string(length, writer == 0 ? 'a' : 'b') + "-" + std::to_string(round) + "-" +
           std::to_string(save);
}

std::string RoundKey(int writer, int round, int save) {
    return std::string(writer == 0 ? "a" : "b") + std::to_string(round) + "_" +
           std::to_string(save % 3);
}

void CheckConcurrentSaves(const std::string& path) {
    const int rounds = FromEnv("ADJUST_SAVE_ROUNDS", 4);
    const int saves = FromEnv("ADJUST_SAVES_PER_ROUND", 40);
    std::multiset<std::string> expected{"", "[setup]"};
    for (int round = 0; round < rounds; ++round) {
        pid_t writers[2];
        for (int w = 0; w < 2; ++w) {
            writers[w] = ::fork();
            ASSERT_GE(writers[w], 0);
            if (writers[w] == 0) {
                int failures = 0;
                for (int i = 0; i < saves; ++i) {
                    failures += WriteSetting(path, "setup", RoundKey(w, round, i),
                                             RoundValue(w, round, i)) != 0;
                }
                ::_exit(failures == 0 ? 0 : 1);
            }
        }
        for (const pid_t pid : writers) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        for (int w = 0; w < 2; ++w) {
            for (int i = std::max(0, saves - 3); i < saves; ++i) {
                expected.insert(RoundKey(w, round, i) + "=" + RoundValue(w, round, i));
            }
        }
        const std::optional<std::string> bytes = ReadBytes(path);
        ASSERT_TRUE(bytes.has_value());
        std::multiset<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = bytes->find("\r\n", start)) != std::string::npos;
             start = end + 2) {
            lines.insert(bytes->substr(start, end - start));
        }
        ASSERT_EQ(start, bytes->size()) << "round " << round << ": a torn last line";
        ASSERT_EQ(lines, expected) << "round " << round;
    }
    testing::Test::RecordProperty("rounds", rounds);
    testing::Test::RecordProperty("saves_per_round", saves);
}

TEST(SettingsSafety, ConcurrentSavesByRenameKeepEveryKey) {
    TempFolder folder;
    CheckConcurrentSaves(folder / "adjust.dat");
    EXPECT_EQ(Names(folder.path()), std::set<std::string>{"adjust.dat"});
}

TEST(SettingsSafety, ConcurrentSavesInPlaceKeepEveryKey) {
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    WriteBytes(path, "\r\n[setup]\r\n");
    fs::create_hard_link(path, folder / "other.dat");
    CheckConcurrentSaves(path);
    EXPECT_EQ(ReadBytes(folder / "other.dat"), ReadBytes(path));
    EXPECT_EQ(fs::hard_link_count(path), 2u);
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

// Drops root for good in a forked child: the ids and the supplementary groups.
bool BecomeUser(ChildReport& r, uid_t uid, gid_t gid, std::initializer_list<gid_t> groups = {}) {
    const std::vector<gid_t> list(groups);
    if (::setgroups(list.size(), list.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
        r.text = "SKIP: " + Errno("cannot change user");
        return false;
    }
    return true;
}

constexpr uid_t kPlanter = 4242;  // another account on the machine
constexpr uid_t kOwner = 4243;    // the owner of a shared folder or file
constexpr gid_t kTeam = 4300;     // a group that shares a folder

// In a fresh folder that everyone may enter: "shared", of `sharedOwner` with
// `sharedMode`, where another account may put names, and "home", nobody's,
// where the user keeps private files.
struct Folders {
    Folders(uid_t sharedOwner, mode_t sharedMode) {
        EXPECT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        fs::create_directory(shared);
        fs::create_directory(home);
        EXPECT_EQ(::chown(shared.c_str(), sharedOwner, sharedOwner), 0);
        EXPECT_EQ(::chmod(shared.c_str(), sharedMode), 0);
        EXPECT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    }
    TempFolder folder;
    const std::string shared = folder / "shared";
    const std::string home = folder / "home";
};

// A link in a sticky world-writable folder (like /tmp) is followed only when
// the saving user or the folder's owner owns it; elsewhere links are followed
// as ever. A link planted by another account must not make a save rewrite a
// private file of the user's wherever it points, kernel protection or not.
TEST(SettingsSafety, LinksInStickyFoldersAreFollowedOnlyFromTrustedOwners) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as several users";
    }
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        bool followed;
    };
    const Case cases[] = {
        {"planted by another account", 01777, 0, kPlanter, false},
        {"the saver's own", 01777, 0, kNobody, true},
        {"the folder owner's", 01777, kOwner, kOwner, true},
        {"not sticky", 0777, 0, kPlanter, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Folders folders(c.folderOwner, c.folderMode);
        const std::string& shared = folders.shared;
        const std::string& home = folders.home;
        const std::string secret = home + "/private";
        const std::string original = "[setup]\r\nport=80\r\n";
        WriteBytes(secret, original);
        ASSERT_EQ(::chown(secret.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        const std::string link = shared + "/adjust.dat";

        EXPECT_CHILD_OK(RunInChild([&](ChildReport& r) {
            if (BecomeUser(r, c.linkOwner, c.linkOwner)) {
                r.Expect(::symlink(secret.c_str(), link.c_str()) == 0, Errno("symlink"));
            }
        }));
        EXPECT_CHILD_OK(RunInChild([&](ChildReport& r) {
            if (!BecomeUser(r, kNobody, kNobody)) {
                return;
            }
            // Read as it is saved: not through a planted link.
            r.Expect(Value(link, "port") == (c.followed ? "80" : "<default>"),
                     "port read as " + Value(link, "port"));
            errno = 0;
            const int rc = WriteSetting(link, "setup", "port", "8080");
            if (c.followed) {
                r.Expect(rc == 0, Errno("save through the link failed"));
            } else {
                r.Expect(rc == -1, "save through the planted link succeeded");
                r.Expect(errno == EACCES, Errno("reason"));
            }
        }));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(ReadBytes(secret), c.followed ? "[setup]\r\nport=8080\r\n" : original);
        EXPECT_EQ(Names(home), std::set<std::string>{"private"});
        EXPECT_EQ(Names(shared), std::set<std::string>{"adjust.dat"});
    }
}

// A file the user may write but does not own keeps its owner, group and mode:
// in a group folder (where a fresh file would be the saver's) and in a sticky
// folder (where the old file cannot be replaced) it is saved in place. In a
// sticky folder that is the folder owner's file: one of any other account is
// not saved there at all (see the next test).
TEST(SettingsSafety, SharedFilesKeepOwnerGroupAndMode) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as several users";
    }
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        gid_t folderGroup;
        uid_t fileOwner;
        gid_t fileGroup;
        mode_t fileMode;
    };
    const Case cases[] = {
        {"group folder", 02775, 0, kTeam, kOwner, kTeam, 0664},
        {"group folder, file of the saver's group", 02775, 0, kTeam, kNobody, kTeam, 0640},
        {"sticky folder", 01777, kOwner, 0, kOwner, kOwner, 0666},
        {"sticky folder, group file", 01777, kOwner, 0, kOwner, kTeam, 0660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        const std::string shared = folder / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, c.folderGroup), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
        const std::string path = shared + "/adjust.dat";
        WriteBytes(path, "[setup]\r\nport=80\r\n");
        ASSERT_EQ(::chown(path.c_str(), c.fileOwner, c.fileGroup), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.fileMode), 0);

        EXPECT_CHILD_OK(RunInChild([&](ChildReport& r) {
            if (!BecomeUser(r, kNobody, kNobody, {kTeam})) {
                return;
            }
            r.Expect(WriteSetting(path, "setup", "port", "8080") == 0, Errno("save failed"));
            r.Expect(WriteSetting(path, "setup", "host", "proxy") == 0, Errno("save failed"));
        }));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.fileOwner);
        EXPECT_EQ(st.st_gid, c.fileGroup);
        EXPECT_EQ(st.st_mode & 07777, c.fileMode);
        EXPECT_EQ(ReadBytes(path), "[setup]\r\nport=8080\r\nhost=proxy\r\n");
        EXPECT_EQ(Names(shared), std::set<std::string>{"adjust.dat"});
    }
}

// In a sticky world-writable folder (like /tmp) any account may put a name,
// and a file there is taken only from accounts the user can trust: read from
// the user or root, and only in a folder of root's or the user's (the next
// test), saved to only when it is the user's with no other name, or the
// folder owner's. A planted file must not hand the
// user another account's time page or proxy (it reads as missing: the
// defaults), and a save refused there says why (EACCES). A name linked to a
// private file of the user's (the kernel's protected_hardlinks may stop
// another account from making it, but not everywhere) must not make a save
// write into that file.
TEST(SettingsSafety, FilesInStickyFoldersAreTakenOnlyFromTrustedOwners) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as several users";
    }
    const std::string planted = "[setup]\r\nurl=http://planted.test/\r\nhost=planted\r\n";
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t fileOwner;
        bool linkToPrivate;  // the name is a second link to the user's private file
        bool read;           // its values are taken, else the defaults
        int saveError;       // 0: saved
    };
    const Case cases[] = {
        {"planted by another account", 01777, 0, kPlanter, false, false, EACCES},
        {"a second name of the user's private file", 01777, 0, kNobody, true, true, EACCES},
        {"the user's own", 01777, 0, kNobody, false, true, 0},
        {"the folder owner's", 01777, kOwner, kOwner, false, false, 0},
        {"root's, in another account's folder", 01777, kOwner, 0, false, false, EACCES},
        {"another account's, not sticky", 0777, 0, kPlanter, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Folders folders(c.folderOwner, c.folderMode);
        const std::string& shared = folders.shared;
        const std::string& home = folders.home;
        const std::string path = shared + "/adjust.dat";
        const std::string file = c.linkToPrivate ? home + "/private" : path;
        WriteBytes(file, planted);
        ASSERT_EQ(::chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.linkToPrivate ? 0600 : 0666), 0);
        if (c.linkToPrivate) {
            fs::create_hard_link(file, path);  // as root: past any kernel protection
        }

        EXPECT_CHILD_OK(RunInChild([&](ChildReport& r) {
            if (!BecomeUser(r, kNobody, kNobody)) {
                return;
            }
            r.Expect(Value(path, "host") == (c.read ? "planted" : "<default>"),
                     "host read as " + Value(path, "host"));
            errno = 0;
            const int rc = WriteSetting(path, "setup", "port", "8080");
            if (c.saveError == 0) {
                r.Expect(rc == 0, Errno("save failed"));
            } else {
                r.Expect(rc == -1, "saved");
                r.Expect(errno == c.saveError, Errno("reason"));
            }
        }));
        EXPECT_EQ(ReadBytes(file), c.saveError == 0 ? planted + "port=8080\r\n" : planted);
        EXPECT_EQ(Names(shared), std::set<std::string>{"adjust.dat"});
    }
}

// Every folder from the user's home (or from /, for a file elsewhere) down to
// the file must be closed to other accounts, as sshd's StrictModes asks: root's
// or the user's, and writable by nobody else unless sticky. With HOME on a
// sticky shared folder, another account's ~/.config/adjust/adjust.dat chose
// the time source. A folder refused is named for the run log.
TEST(SettingsSafety, EveryFolderOnTheWayFromHomeIsClosedToOtherAccounts) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as several users";
    }
    struct Case {
        const char* name;
        mode_t aboveMode;  // of the folder that holds the home folder (root's)
        uid_t homeOwner;
        mode_t homeMode;
        uid_t configOwner;
        gid_t configGroup;
        mode_t configMode;
        bool homeIsSet;    // HOME names the home folder, else a folder elsewhere
        std::string open;  // the folder refused, below the test's folder; empty: read
    };
    const Case cases[] = {
        {"home on a sticky shared folder, .config planted by another account", 0755, 0, 01777,
         kPlanter, kPlanter, 0755, true, "/above/home/.config"},
        {"the same, .config the user's own", 0755, 0, 01777, kNobody, kNobody, 0700, true, ""},
        {".config that its group may write", 0755, kNobody, 0755, kNobody, kTeam, 0770, true,
         "/above/home/.config"},
        {"home another account's", 0755, kPlanter, 0755, kNobody, kNobody, 0700, true,
         "/above/home"},
        {"a folder above home open to all: not on the way", 0777, kNobody, 0755, kNobody, kNobody,
         0700, true, ""},
        {"the same file, HOME elsewhere: looked at from /", 0777, kNobody, 0755, kNobody, kNobody,
         0700, false, "/above"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        const std::string above = folder / "above";
        const std::string home = above + "/home";
        const std::string config = home + "/.config";
        const std::string path = config + "/adjust/adjust.dat";
        fs::create_directories(config + "/adjust");
        ASSERT_EQ(::chmod(above.c_str(), c.aboveMode), 0);
        ASSERT_EQ(::chown(home.c_str(), c.homeOwner, c.homeOwner), 0);
        ASSERT_EQ(::chmod(home.c_str(), c.homeMode), 0);
        ASSERT_EQ(::chown(config.c_str(), c.configOwner, c.configGroup), 0);
        ASSERT_EQ(::chmod(config.c_str(), c.configMode), 0);
        ASSERT_EQ(::chown((config + "/adjust").c_str(), kNobody, kNobody), 0);
        WriteBytes(path, "[setup]\r\nhost=planted\r\n");
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);

        EXPECT_CHILD_OK(RunInChild([&](ChildReport& r) {
            if (!BecomeUser(r, kNobody, kNobody, {kTeam})) {
                return;
            }
            ::setenv("HOME", c.homeIsSet ? home.c_str() : "/nonexistent", 1);
            const bool read = c.open.empty();
            r.Expect(Value(path, "host") == (read ? "planted" : "<default>"),
                     "host read as " + Value(path, "host"));
            const SettingFileRefusal refusal = RefusalOfSettingFile(path);
            r.Expect(refusal.kind == (read ? SettingFileRefusal::Kind::kNone
                                           : SettingFileRefusal::Kind::kOpenFolder),
                     "refusal " + std::to_string(static_cast<int>(refusal.kind)));
            r.Expect(refusal.folder == (read ? std::string() : folder.path() + c.open),
                     "folder named: " + refusal.folder);
        }));
    }
}

// Runs `body` in a forked child as `uid`, which then stays (with what it
// opened and locked) until Release(), or for `holdMs` when that is not
// negative; Ready() tells whether `body` succeeded.
class Holder {
public:
    Holder(uid_t uid, const std::function<bool()>& body, int holdMs = -1) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            ChildReport ignored;
            const char ok = BecomeUser(ignored, uid, uid) && body() ? 'y' : 'n';
            (void)::write(ready[1], &ok, 1);
            pollfd end{release[0], POLLIN, 0};
            (void)::poll(&end, 1, holdMs);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char ok = 'n';
        ready_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
        release_ = release[1];
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        ::close(release_);
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool Ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};

// Another account that may only read the settings file cannot hold saves off,
// whatever lock it takes on it: a save does not wait for it. A save in
// progress, which holds a write lock, is still waited for.
TEST(SettingsSafety, ReadersCannotHoldSavesOff) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as several users";
    }
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string home = folder / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    const std::string path = home + "/adjust.dat";
    struct Case {
        const char* name;
        uid_t holder;
        int (*lock)(int fd);  // taken on a descriptor open for reading only, or for both
        bool writes;
        bool waited;
    };
    const Case cases[] = {
        {"a reader's exclusive flock", kPlanter, [](int fd) { return ::flock(fd, LOCK_EX); }, false,
         false},
        {"a reader's shared flock", kPlanter, [](int fd) { return ::flock(fd, LOCK_SH); }, false,
         false},
        {"a reader's read lock (open file description)", kPlanter,
         [](int fd) { return OfdLock(fd, F_RDLCK); }, false, false},
        {"a reader's read lock (process)", kPlanter,
         [](int fd) {
             struct flock lock {};
             lock.l_type = F_RDLCK;
             lock.l_whence = SEEK_SET;
             return ::fcntl(fd, F_SETLK, &lock);
         },
         false, false},
        {"a save in progress", kNobody, [](int fd) { return OfdLock(fd); }, true, true},
    };
    constexpr int kHeldMs = 1500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(path, "[setup]\r\nport=80\r\n");
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        std::chrono::steady_clock::duration took{};
        {
            const Holder holder(
                c.holder,
                [&] {
                    const int fd = ::open(path.c_str(), (c.writes ? O_RDWR : O_RDONLY) | O_CLOEXEC);
                    return fd >= 0 && c.lock(fd) == 0;  // held open until the holder ends
                },
                c.waited ? kHeldMs : -1);
            ASSERT_TRUE(holder.Ready());
            const auto start = std::chrono::steady_clock::now();
            EXPECT_CHILD_OK(RunInChild([&](ChildReport& r) {
                if (BecomeUser(r, kNobody, kNobody)) {
                    const int rc = WriteSetting(path, "setup", "port", "8080");
                    r.Expect(rc == 0, Errno("save failed"));
                }
            }));
            took = std::chrono::steady_clock::now() - start;
        }
        EXPECT_EQ(ReadBytes(path), "[setup]\r\nport=8080\r\n");
        const auto held = std::chrono::milliseconds(kHeldMs);
        if (c.waited) {
            EXPECT_GE(took, held / 2) << "the save did not wait";
        } else {
            EXPECT_LT(took, std::chrono::seconds(3)) << "the reader held the save off";
        }
    }
}

}  // namespace
}  // namespace adjust
