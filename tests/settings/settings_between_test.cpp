// What may happen between the steps of a read or a save: a link planted
// after the file was looked at and before it is opened, a second save of the
// same process holding the file, a rename the system refuses. This binary
// puts its own open() in front of the C library's, so that a test can act at
// the very moment the settings code opens a given path; every other open
// goes straight through.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "savedsettings.h"
#include "settings/settings.h"
#include "settings/settingsreplace.h"
#include "support/seccomp.h"
#include "tempfolder.h"

namespace {

// Runs once, just before the next open() of `gPath`, then never again.
std::string gPath;
std::function<void()> gBeforeOpen;

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (gBeforeOpen && gPath == path) {
        const std::function<void()> act = std::move(gBeforeOpen);
        gBeforeOpen = nullptr;
        act();
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace adjust {
namespace {

namespace fs = std::filesystem;
using test::Names;
using test::ReadBytes;
using test::TempFolder;
using test::Value;
using test::WriteBytes;

constexpr uid_t kPlanter = 4242;  // another account on the machine

// The settings file in a sticky folder that anyone may write (like /tmp), a
// file of the user's that was there when it was looked at; the moment it is
// opened, another account puts its own link in its place.
struct PlantedOnOpen {
    TempFolder folder;
    const std::string shared = folder / "shared";
    const std::string path = shared + "/adjust.dat";

    explicit PlantedOnOpen(const std::string& linkTarget) {
        EXPECT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        fs::create_directory(shared);
        EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
        WriteBytes(path, "[setup]\r\nhost=own\r\n");
        const std::string link = shared + "/planted";
        fs::create_symlink(linkTarget, link);
        EXPECT_EQ(::lchown(link.c_str(), kPlanter, kPlanter), 0);
        gPath = path;
        gBeforeOpen = [link, this] { EXPECT_EQ(::rename(link.c_str(), path.c_str()), 0); };
    }
    ~PlantedOnOpen() { gBeforeOpen = nullptr; }
    PlantedOnOpen(const PlantedOnOpen&) = delete;
    PlantedOnOpen& operator=(const PlantedOnOpen&) = delete;
};

// A link that another account plants in a shared folder is never followed,
// also when it comes between the look at the name and the open: a read then
// takes nothing from the file it points to (root's, which a read would take),
// and a save is refused as for any planted link, without opening what the
// link names (here a FIFO).
TEST(SettingsBetween, ALinkPlantedBetweenTheLookAndTheOpenIsNotFollowed) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the link another account";
    }
    TempFolder elsewhere;
    const std::string rootsFile = elsewhere / "root.dat";
    WriteBytes(rootsFile, "[setup]\r\nhost=planted\r\n");
    {
        SCOPED_TRACE("read");
        PlantedOnOpen planted(rootsFile);
        EXPECT_EQ(Value(planted.path, "host"), "<default>");
        EXPECT_FALSE(gBeforeOpen) << "the link was never planted";
    }
    const std::string fifo = elsewhere / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    {
        SCOPED_TRACE("save");
        PlantedOnOpen planted(fifo);
        errno = 0;
        EXPECT_EQ(WriteSetting(planted.path, "setup", "port", "8080"), -1);
        EXPECT_EQ(errno, EACCES) << std::strerror(errno);
        EXPECT_FALSE(gBeforeOpen) << "the link was never planted";
        EXPECT_TRUE(fs::is_symlink(planted.path));
        EXPECT_EQ(Names(planted.shared), std::set<std::string>{"adjust.dat"});
    }
    EXPECT_EQ(ReadBytes(rootsFile), "[setup]\r\nhost=planted\r\n");
}

// Saves lock the file against each other with locks of their own open file,
// not of the process: two saves of one program (two windows, two threads) are
// kept apart like two programs'. Here another save of this process holds the
// file as every save holds it; this one waits until it is let go.
TEST(SettingsBetween, ASaveWaitsForAnotherSaveOfTheSameProcess) {
    using namespace std::chrono_literals;
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    WriteBytes(path, "[setup]\r\nport=80\r\n");
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(settings_file::TryWriteLock(other), 0);
    std::atomic<bool> saved{false};
    int result = -2;
    std::thread saver([&] {
        result = WriteSetting(path, "setup", "host", "proxy");
        saved = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(saved) << "the save went ahead while another save of this process held the file";
    ::close(other);
    saver.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadBytes(path), "[setup]\r\nport=80\r\nhost=proxy\r\n");
}

// Makes every rename of this process fail with `error`: false when it cannot
// be set.
bool RefuseRenames(int error) {
#ifdef SYS_rename
    return test::RefuseCalls({SYS_rename, SYS_renameat, SYS_renameat2}, error);
#else
    return test::RefuseCalls({SYS_renameat, SYS_renameat2}, error);
#endif
}

// A rename the system refuses for want of a right (a security module, a
// folder that lets a file be made but not replaced) is no failure of the
// save: the file is rewritten in place instead, and the fresh file goes.
TEST(SettingsBetween, ARefusedRenameSavesInPlace) {
    for (const int error : {EACCES, EPERM}) {
        SCOPED_TRACE(std::strerror(error));
        TempFolder folder;
        const std::string path = folder / "adjust.dat";
        WriteBytes(path, "[setup]\r\nport=80\r\n");
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!RefuseRenames(error)) {
                ::_exit(200);
            }
            const int result = WriteSetting(path, "setup", "host", "proxy");
            ::_exit(result == 0 ? 0 : (errno & 0x7f) + 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 200) << "the filter could not be set";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "the save failed: " << std::strerror(WEXITSTATUS(status) - 1);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not saved in place";
        EXPECT_EQ(ReadBytes(path), "[setup]\r\nport=80\r\nhost=proxy\r\n");
        EXPECT_EQ(Names(folder.path()), std::set<std::string>{"adjust.dat"});
    }
}

}  // namespace
}  // namespace adjust
