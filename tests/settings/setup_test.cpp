// The tool's keys: what a file says, read as the window needs it, and what the
// save writes back.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "settings/setup.h"
#include "settings/setupfiles.h"
#include "tempfolder.h"

namespace adjust {
namespace {

using test::ReadBytes;
using test::TempFolder;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are in place for the next read. An existing file is truncated, which lets a test call this again
// to replace the whole content; binary mode keeps each \r\n as given.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The settings in the one file at `path`, as beside the program.
SetupFiles OneFile(const std::string& path) {
    // No system file and no folders to make: each key comes from this file or from its default,
    // and a save goes straight to `path`.
    return {path, {}, {}};
}

TEST(SetupKeys, MissingKeysTakeTheTablesDefaultsAndValuesMatchInAnyCase) {
    const TempFolder folder;
    const std::string path = folder / "adjust.dat";
    // Nothing has been written at `path` yet, so this reads a missing file: every value is a
    // default, and the url default is the second argument.
    const SetupValues defaults = ReadSetup(OneFile(path), "http://time.test/");
    EXPECT_TRUE(defaults.dialup);
    EXPECT_FALSE(defaults.proxy);
    EXPECT_EQ(defaults.host, "");
    EXPECT_EQ(defaults.port, "8080");
    EXPECT_EQ(defaults.adjust, "0");
    EXPECT_EQ(defaults.url, "http://time.test/");
    EXPECT_EQ(defaults.keyword, "Date.parse");
    EXPECT_FALSE(defaults.dateSource);
    EXPECT_EQ(defaults.proxyUser, "");

    // Only the values vary in case here; the section and key names stay in lower case.
    WriteFile(path, "[setup]\r\ntype=DialUp\r\nproxy=ON\r\nsource=Date\r\nproxyuser=Alice\r\n");
    const SetupValues mixed = ReadSetup(OneFile(path), "");
    EXPECT_EQ(mixed.proxyUser, "Alice") << "a name keeps its case";
    EXPECT_TRUE(mixed.dialup);
    EXPECT_TRUE(mixed.proxy);
    EXPECT_TRUE(mixed.dateSource);

    // The three values are present but not recognised. Type is the telling one: a missing type
    // gives dialup, as above, while an unknown one gives false. "yes" does not count as "on".
    WriteFile(path, "[setup]\r\ntype=isdn\r\nproxy=yes\r\nsource=header\r\n");
    const SetupValues other = ReadSetup(OneFile(path), "");
    EXPECT_FALSE(other.dialup) << "anything but dialup is always-on";
    EXPECT_FALSE(other.proxy);
    EXPECT_FALSE(other.dateSource);
}

TEST(SetupKeys, SaveWritesTheSavedKeysInTheTablesOrderAndSpelling) {
    const TempFolder folder;
    const std::string path = folder / "adjust.dat";
    // The file starts with three keys that a save leaves alone. Two of them, url and proxyuser,
    // get different values in `setup` below, so a save that wrote them would show in the bytes.
    WriteFile(path, "[setup]\r\nurl=http://mine.test/\r\nsource=date\r\nproxyuser=alice\r\n");
    SetupValues setup;
    setup.proxyUser = "bob";  // never saved
    setup.dialup = false;
    setup.proxy = true;
    setup.host = "proxy.test";
    setup.port = "3128";
    setup.adjust = "-2";
    setup.url = "http://other.test/";  // never saved
    // Starts at a value that is neither success nor an errno, so the check for 0 proves that
    // SaveSetup sets it on success too.
    int error = -1;
    ASSERT_EQ(SaveSetup(OneFile(path), setup, error), 0);
    EXPECT_EQ(error, 0);
    // Compares the whole file: the three lines already there keep their place and text, and the
    // five saved keys, none of which was present, follow at the end of the section.
    EXPECT_EQ(ReadBytes(path),
              "[setup]\r\nurl=http://mine.test/\r\nsource=date\r\nproxyuser=alice\r\n"
              "type=lan\r\nproxy=on\r\n"
              "host=proxy.test\r\nport=3128\r\nadjust=-2\r\n");
}

TEST(SetupKeys, SamplesAreAWholeNumberOneToEightElseTheSourcesDefaultWithANote) {
    struct Row {
        std::string text;
        int sourceDefault;
        int expected;
        bool noted;
    };
    // Each refused value is paired with a default that tells falling back from clamping: "9" with
    // default 1 gives 1, not 8, and "0" with default 8 gives 8, not 1. Blanks around a number are
    // dropped, but a sign is refused even when the number is in range, as in "+3". The
    // eleven-digit row is beyond a 32-bit int and must not wrap into the range. Empty text counts
    // as unset, so it takes the default without a note.
    const std::vector<Row> rows = {
        {"", 1, 1, false},     {"", 8, 8, false},
        {"1", 8, 1, false},    {"8", 1, 8, false},
        {" 5\t", 1, 5, false}, {"0", 8, 8, true},
        {"9", 1, 1, true},     {"-3", 8, 8, true},
        {"+3", 8, 8, true},    {"3x", 8, 8, true},
        {"12", 1, 1, true},    {"99999999999", 8, 8, true},
        {"three", 8, 8, true}, {"\xe4\xb8\x89", 1, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Filled beforehand so that the rows without a note also prove that SamplesOf clears what
        // an earlier call left.
        std::string note = "left over";
        EXPECT_EQ(SamplesOf(row.text, row.sourceDefault, note), row.expected);
        EXPECT_EQ(!note.empty(), row.noted) << note;
    }
    std::string note;
    SamplesOf("0", 8, note);
    EXPECT_EQ(note, "samples の値 '0' は使えないので既定の 8 を使います (1～8)");
}

TEST(SetupKeys, SamplesAndFurtherServersAreReadButNeverSaved) {
    const TempFolder folder;
    const std::string path = folder / "adjust.dat";
    WriteFile(path, "[setup]\r\nsource=date\r\n");
    SetupValues date = ReadSetup(OneFile(path), "");
    // The default count depends on the source: this file says date, while the empty path below
    // holds no source and so gets the page default.
    EXPECT_EQ(date.samples, kDateSamples);
    EXPECT_TRUE(date.moreUrls.empty());
    EXPECT_TRUE(date.notes.empty());
    EXPECT_EQ(ReadSetup(OneFile(""), "").samples, kPageSamples);

    // The gap at url3 is deliberate: an empty entry is skipped and does not end the list, so url4
    // still follows url2.
    const std::string text =
        "[setup]\r\nsamples=3\r\nurl2=http://two.test/\r\nurl3=\r\nurl4=http://four.test/\r\n";
    WriteFile(path, text);
    SetupValues setup = ReadSetup(OneFile(path), "");
    EXPECT_EQ(setup.samples, 3);
    EXPECT_EQ(setup.moreUrls, (std::vector<std::string>{"http://two.test/", "http://four.test/"}));
    int error = -1;
    ASSERT_EQ(SaveSetup(OneFile(path), setup, error), 0);
    // The original text comes back byte for byte, including the empty url3 line, with only the
    // five saved keys added, here all at their defaults.
    EXPECT_EQ(ReadBytes(path),
              text + "type=dialup\r\nproxy=off\r\nhost=\r\nport=8080\r\nadjust=0\r\n");

    // 20 is outside 1 to 8, and with no source key the fallback is the page default; the one note
    // reports it.
    WriteFile(path, "[setup]\r\nsamples=20\r\n");
    setup = ReadSetup(OneFile(path), "");
    EXPECT_EQ(setup.samples, kPageSamples);
    EXPECT_EQ(setup.notes.size(), 1U);
}

// A system-wide install: the user's file over the administrator's, key by key.
TEST(SetupKeys, EachKeyComesFromTheUsersFileElseTheSystemsElseItsDefault) {
    const TempFolder folder;
    const SetupFiles files{folder / "user.dat", folder / "system.dat", {}};
    WriteFile(files.system,
              "; the administrator's\r\n[setup]\r\ntype=lan\r\nproxy=on\r\nhost=proxy.etc\r\n"
              "port=3128\r\nadjust=40\r\nurl=https://etc.test/\r\nsource=date\r\n");

    // The user's file does not exist yet, so the administrator's values show through for every key
    // the system file holds.
    const SetupValues systemOnly = ReadSetup(files, "http://built-in.test/");
    EXPECT_FALSE(systemOnly.dialup);
    EXPECT_TRUE(systemOnly.proxy);
    EXPECT_EQ(systemOnly.host, "proxy.etc");
    EXPECT_EQ(systemOnly.port, "3128");
    EXPECT_EQ(systemOnly.adjust, "40");
    EXPECT_EQ(systemOnly.url, "https://etc.test/");
    EXPECT_EQ(systemOnly.keyword, "Date.parse") << "in neither file: the built-in default";
    EXPECT_TRUE(systemOnly.dateSource);

    // A key the user's file holds wins, even with an empty value; a key in
    // another section of it does not count.
    WriteFile(files.user, "[setup]\r\nadjust=20\r\nhost=\r\ntype=dialup\r\n[other]\r\nport=1\r\n");
    // Proxy and url are absent from the user's file and still come from the system's. Port stands
    // there only under [other], so 3128 stays.
    const SetupValues both = ReadSetup(files, "http://built-in.test/");
    EXPECT_TRUE(both.dialup);
    EXPECT_TRUE(both.proxy);
    EXPECT_EQ(both.host, "");
    EXPECT_EQ(both.port, "3128");
    EXPECT_EQ(both.adjust, "20");
    EXPECT_EQ(both.url, "https://etc.test/");

    ::unlink(files.system.c_str());
    // With the system file gone, keys the user's file lacks drop to the built-in defaults: port
    // goes from 3128 to 8080 and proxy from on to off.
    const SetupValues userOnly = ReadSetup(files, "http://built-in.test/");
    EXPECT_EQ(userOnly.port, "8080");
    EXPECT_EQ(userOnly.url, "http://built-in.test/");
    EXPECT_FALSE(userOnly.proxy);
}

// A file that is there but not read is named in the run log with why, so
// that the other file's values and the defaults are not taken for its own.
TEST(SetupKeys, AFileTooLargeToReadIsToldAndItsValuesAreNotUsed) {
    const TempFolder folder;
    const SetupFiles files{folder / "user.dat", folder / "system.dat", {}};
    WriteFile(files.system, "[setup]\r\nport=3128\r\n");
    EXPECT_TRUE(ReadSetup(files, "http://built-in.test/").refused.empty())
        << "a missing file says nothing";
    // The padding alone is as long as the limit, so the lines before it push the file over. A
    // valid port=1 stands at the very start, so a reader that kept the part below the limit would
    // give 1 instead of the system's 3128.
    WriteFile(files.user, "[setup]\r\nport=1\r\n" + std::string(kSettingFileLimit, ';'));
    const SetupValues setup = ReadSetup(files, "http://built-in.test/");
    EXPECT_EQ(setup.port, "3128");
    EXPECT_EQ(setup.refused, std::vector<std::string>{
                                 "設定ファイル " + files.user +
                                 " は 64 KiB を超えるので読みませんでした（その値は使いません）"});
}

// The start reads every key: each file is opened once for all of them, as
// the kernel sees it (inotify reports every open).
TEST(SetupKeys, TheStartOpensEachFileOnce) {
    const TempFolder folder;
    const SetupFiles files{folder / "user.dat", folder / "system.dat", {}};
    WriteFile(files.system, "[setup]\r\nport=3128\r\n");
    WriteFile(files.user, "[setup]\r\nadjust=20\r\n");
    // Non-blocking, so that if no open was seen the read below fails at once and the test reports
    // it, where a blocking read would hang.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watches come after both WriteFile calls: inotify needs an existing path, and the opens
    // made by writing must not be counted.
    ASSERT_GE(inotify_add_watch(watch, files.system.c_str(), IN_OPEN), 0);
    ASSERT_GE(inotify_add_watch(watch, files.user.c_str(), IN_OPEN), 0);

    const SetupValues setup = ReadSetup(files, "http://built-in.test/");
    EXPECT_EQ(setup.port, "3128");
    EXPECT_EQ(setup.adjust, "20");

    std::vector<char> events(4096);
    const ssize_t got = read(watch, events.data(), events.size());
    ASSERT_GT(got, 0);
    std::vector<int> opens;
    for (ssize_t at = 0; at < got;) {
        inotify_event event{};
        // Copied out because the byte buffer is not an array of inotify_event; the copy avoids
        // reading it through a pointer of another type.
        std::memcpy(&event, events.data() + at, sizeof event);
        opens.push_back(event.wd);
        // Records vary in length: a fixed header, then `len` bytes of name. For a watch on a file
        // itself there is no name, but the step must still follow `len`.
        at += static_cast<ssize_t>(sizeof event + event.len);
    }
    EXPECT_EQ(opens.size(), 2U) << "one open of each file, not one a key";
    close(watch);
}

TEST(SetupKeys, SaveWritesTheUsersFileOnlyAndMakesItsFoldersForTheUserAlone) {
    const TempFolder folder;
    const std::string config = folder / "config";
    // The config folder is not there yet, and since it is an absolute path the home argument is
    // not used.
    SetupFiles files = UserSetupFiles(config.c_str(), "/nonexistent", folder / "system.dat");
    const std::string system = "[setup]\r\nhost=proxy.etc\r\nadjust=40\r\n";
    WriteFile(files.system, system);
    SetupValues setup = ReadSetup(files, "");
    setup.adjust = "7";
    int error = -1;
    ASSERT_EQ(SaveSetup(files, setup, error), 0) << error;
    EXPECT_EQ(files.user, config + "/adjust/adjust.dat");
    // The save writes the merged values, not just the changed one: host=proxy.etc came from the
    // system file and now stands in the user's, where it will win over later changes by the
    // administrator. The unset keys are written with their defaults.
    EXPECT_EQ(ReadBytes(files.user),
              "\r\n[setup]\r\ntype=dialup\r\nproxy=off\r\nhost=proxy.etc\r\nport=8080\r\n"
              "adjust=7\r\n");
    EXPECT_EQ(ReadBytes(files.system), system);
    for (const std::string& made : {config, config + "/adjust"}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        // The mask takes in the setuid, setgid and sticky bits as well, so the mode must be
        // exactly 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700U) << made;
    }

    // A folder that is there already keeps its mode.
    ASSERT_EQ(::chmod(config.c_str(), 0750), 0);
    ASSERT_EQ(SaveSetup(files, setup, error), 0) << error;
    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750U);
}

TEST(SetupKeys, ASaveThatCannotReachTheUsersFileWritesNothing) {
    const TempFolder folder;
    const std::string blocked = folder / "config";
    WriteFile(blocked, "a file where the folder should be");
    int error = 0;
    // A regular file stands where the config folder belongs, so the path cannot be followed
    // through it.
    EXPECT_EQ(SaveSetup(UserSetupFiles(blocked.c_str(), nullptr, ""), SetupValues{}, error), -1);
    EXPECT_EQ(error, ENOTDIR);

    // A save makes only the config folder and the one inside it. Here the parents of the config
    // folder are missing too; they are not made, so the result is ENOENT.
    const std::string missingParent = folder / "no/such/config";
    EXPECT_EQ(SaveSetup(UserSetupFiles(missingParent.c_str(), nullptr, ""), SetupValues{}, error),
              -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(ReadBytes(folder / "no").has_value());

    // No home at all: no user's file to write.
    EXPECT_EQ(SaveSetup(UserSetupFiles(nullptr, nullptr, ""), SetupValues{}, error), -1);
    // Without a home or config folder the user's path is empty, and the save reports that as a
    // missing file.
    EXPECT_EQ(error, ENOENT);
}

TEST(SetupFiles, TheUsersFileFollowsTheXdgRules) {
    struct Case {
        const char* configHome;
        const char* home;
        std::string user;  // empty: none
        std::vector<std::string> folders;
    };
    // `folders` runs from the outer to the inner one, the order in which they have to be made.
    // Trailing slashes are dropped, so "/x/cfg//" gives the same paths as "/x/cfg", and a home of
    // "/" gives "/.config" without a doubled slash. A relative home is refused like a missing one.
    const Case cases[] = {
        {"/x/cfg", "/home/u", "/x/cfg/adjust/adjust.dat", {"/x/cfg", "/x/cfg/adjust"}},
        {"/x/cfg//", "/home/u", "/x/cfg/adjust/adjust.dat", {"/x/cfg", "/x/cfg/adjust"}},
        {nullptr,
         "/home/u",
         "/home/u/.config/adjust/adjust.dat",
         {"/home/u/.config", "/home/u/.config/adjust"}},
        // Empty or relative: as if unset.
        {"",
         "/home/u/",
         "/home/u/.config/adjust/adjust.dat",
         {"/home/u/.config", "/home/u/.config/adjust"}},
        {"cfg",
         "/home/u",
         "/home/u/.config/adjust/adjust.dat",
         {"/home/u/.config", "/home/u/.config/adjust"}},
        {nullptr, "/", "/.config/adjust/adjust.dat", {"/.config", "/.config/adjust"}},
        {nullptr, "home/u", "", {}},
        {nullptr, nullptr, "", {}},
    };
    for (const Case& c : cases) {
        // Building a std::string from a null pointer is undefined, so unset arguments are replaced
        // by a label in the trace.
        SCOPED_TRACE(std::string(c.configHome != nullptr ? c.configHome : "(unset)") + " " +
                     (c.home != nullptr ? c.home : "(unset)"));
        const SetupFiles files = UserSetupFiles(c.configHome, c.home, "/etc/adjust/adjust.dat");
        EXPECT_EQ(files.user, c.user);
        EXPECT_EQ(files.folders, c.folders);
        EXPECT_EQ(files.system, "/etc/adjust/adjust.dat");
    }
    // The settings lie in the program's own folder, which already exists, so there is nothing to
    // make and no system file to fall back on.
    const SetupFiles beside = SetupFilesBesideProgram("/opt/tool/adjust");
    EXPECT_EQ(beside.user, "/opt/tool/adjust.dat");
    EXPECT_TRUE(beside.system.empty());
    EXPECT_TRUE(beside.folders.empty());
}

}  // namespace
}  // namespace adjust
