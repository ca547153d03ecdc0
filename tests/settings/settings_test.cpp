#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "tempfolder.h"

namespace adjust {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

// A fixture that cannot be read fails the test but does not stop it: the caller goes on with an
// empty text, so the remaining cases of its table still run.
std::string Fixture(const std::string& name) {
    const std::optional<std::string> bytes =
        ReadBytes(std::string(ADJUST_SETTINGS_FIXTURES) + "/" + name);
    EXPECT_TRUE(bytes.has_value()) << "missing fixture " << name;
    return bytes.value_or("");
}

// The extension starts at the last dot of the last path component. A dot in a folder name does not
// count, so /opt/my.tools/adjust gains .dat, and neither does a dot that begins the file name, so
// .adjust becomes .adjust.dat. Of several extensions only the last goes: adjust.tar.gz gives
// adjust.tar.dat. A bare final dot is replaced, not doubled.
TEST(MakeSettingPath, ReplacesTheFileNamesExtensionOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/adjust", "/usr/bin/adjust.dat"},
        {"/opt/my.tools/adjust", "/opt/my.tools/adjust.dat"},
        {"/opt/my.tools/adjust.bin", "/opt/my.tools/adjust.dat"},
        {"/opt/adjust.tar.gz", "/opt/adjust.tar.dat"},
        {"/opt/adjust.", "/opt/adjust.dat"},
        {"/opt/.adjust", "/opt/.adjust.dat"},
        {"adjust.exe", "adjust.dat"},
        {"./adjust", "./adjust.dat"},
    };
    for (const auto& [program, expected] : cases) {
        EXPECT_EQ(MakeSettingPath(program), expected) << program;
    }
}

// One lookup in one file. The expected value is a std::string, unlike the other members, because
// one case compares with a text built at run time.
struct ReadCase {
    const char* fixture;  // nullptr: no file
    const char* section;
    const char* key;
    std::string expected;
};

TEST(ReadSetting, FindsValuesByTheLineRules) {
    // A text that stands apart from an empty value, so that a key present with nothing after its
    // equals sign ("") cannot be confused with a key that was not found.
    const std::string dflt = "<default>";
    std::string longValue;
    // "url=" takes 4 bytes, so 251 more fill a 255-byte piece. The letters run through the
    // alphabet and end with 'q' (250 % 26 = 16), so a value cut one byte early or late, or
    // shifted, does not compare equal.
    for (int i = 0; i < 251; ++i) {
        longValue.push_back(static_cast<char>('a' + i % 26));
    }
    const ReadCase cases[] = {
        {nullptr, "setup", "port", dflt},
        {"next_section.dat", "setup", "type", "lan"},
        {"next_section.dat", "setup", "port", dflt},  // only in [other]
        {"next_section.dat", "other", "port", "1"},
        {"next_section.dat", "nosuch", "port", dflt},
        {"spaced_key.dat", "setup", "port", "80"},  // [SetUp] and PORT = 80
        {"spaced_key.dat", "SETUP", "Port", "80"},
        {"spaced_key.dat", "setup", "\xe4", "lower"},  // only ASCII letters fold
        {"spaced_key.dat", "setup", "\xc4", "upper"},
        {"leading_blanks.dat", "setup", "port", dflt},
        {"trailing_blanks.dat", "setup", "host", "proxy  "},
        {"trailing_blanks.dat", "setup", "port", ""},
        {"trailing_blanks.dat", "setup", "adjust", ""},
        {"two_setups.dat", "setup", "port", "1"},
        {"two_setups.dat", "setup", "host", dflt},  // the second [SETUP] is never read
        {"open_bracket.dat", "setup", "type", "lan"},
        {"open_bracket.dat", "setup", "port", dflt},   // "[no bracket" ends the section
        {"long_line.dat", "setup", "url", longValue},  // cut at the 255-byte piece
        {"long_line.dat", "setup", "port", "9"},       // the tail of the long comment
        {"lf_only.dat", "setup", "port", "80"},
        {"ctrl_z.dat", "setup", "proxy", "on"},  // a stray CR inside the key is dropped
        {"ctrl_z.dat", "setup", "port", dflt},   // after the Ctrl-Z
        {"portal.dat", "setup", "port", "80"},
        {"portal.dat", "setup", "portal", "1"},
        {"portal.dat", "setup", "por", dflt},
        {"no_final_lf.dat", "setup", "host", "proxy"},
    };
    TempFolder folder;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(std::string(c.fixture ? c.fixture : "(no file)") + " [" + c.section + "] " +
                     c.key);
        const std::string path = folder / "adjust.dat";
        // The path is shared by all cases, so the previous file has to go: a case without a
        // fixture writes nothing and would otherwise read what an earlier case left.
        std::filesystem::remove(path);
        if (c.fixture != nullptr) {
            WriteBytes(path, Fixture(c.fixture));
        }
        // Starts with a text no case expects, so a read that leaves the output untouched fails,
        // also where the default should be stored.
        std::string out = "stale";
        EXPECT_EQ(ReadSetting(path, c.section, c.key, out, dflt), 0);
        EXPECT_EQ(out, c.expected);
    }
}

// A path that cannot be read as a file counts as one without the key: the result is 0 and the
// default is stored, so callers cannot tell the two apart by the return value.
TEST(ReadSetting, UnreadablePathGivesTheDefault) {
    TempFolder folder;
    std::string out;
    // A folder where the file should be: opened, but not a file to read.
    EXPECT_EQ(ReadSetting(folder.path(), "setup", "port", out, "8080"), 0);
    EXPECT_EQ(out, "8080");
}

// The value ends at the end of the file and the line fills the piece: 5 + 250 = 255 bytes. A
// reader that took the last byte for a line ending would return 249 bytes, and one that insisted
// on a line feed would return the empty default.
TEST(ReadSetting, LastLineWithoutLineFeedIsReadWhole) {
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    const std::string value(250, 'v');  // "port=" + 250 bytes: exactly one piece
    WriteBytes(path, "[setup]\r\nport=" + value);
    std::string out;
    ReadSetting(path, "setup", "port", out, "");
    EXPECT_EQ(out, value);
}

// A settings file is a few hundred bytes. One larger than the limit is no
// settings file of ours: it is neither read (however large it claims to be;
// a sparse one of 8 GiB once took 16 GB of memory) nor saved to, and the
// reason is told.
TEST(ReadSetting, AFileOverTheLimitIsNeitherReadNorSavedTo) {
    struct Row {
        const char* what;
        off_t size;  // padded (or, past the limit, extended sparsely) to this size
        bool read;
    };
    const off_t limit = static_cast<off_t>(kSettingFileLimit);
    const Row rows[] = {
        {"exactly the limit", limit, true},
        {"one byte more", limit + 1, false},
        {"8 GiB, sparse", off_t{8} << 30, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempFolder folder;
        const std::string path = folder / "adjust.dat";
        std::string text = "[setup]\r\nport=1\r\n";
        const std::string filler = std::string(98, '#') + "\r\n";
        while (static_cast<off_t>(text.size() + filler.size()) <= std::min(row.size, limit)) {
            text += filler;
        }
        text.append(static_cast<std::size_t>(std::min(row.size, limit)) - text.size(), '#');
        WriteBytes(path, text);
        ASSERT_EQ(::truncate(path.c_str(), row.size), 0);
        std::string out;
        ReadSetting(path, "setup", "port", out, "8080");
        EXPECT_EQ(out, row.read ? "1" : "8080");
        EXPECT_EQ(RefusalOfSettingFile(path).kind,
                  row.read ? SettingFileRefusal::Kind::kNone : SettingFileRefusal::Kind::kTooLarge);
        if (!row.read) {
            errno = 0;
            EXPECT_EQ(WriteSetting(path, "setup", "port", "2"), -1);
            EXPECT_EQ(errno, EFBIG);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, row.size);
        }
    }
}

// The writes run in order on the same file, each seeing the result of the one before. Only the
// bytes after the last one are compared with the expected fixture.
struct WriteCase {
    const char* fixture;  // nullptr: no file
    std::vector<std::pair<const char*, const char*>> writes;
    const char* expected;
};

TEST(WriteSetting, RewritesFilesByteForByte) {
    const WriteCase cases[] = {
        {nullptr,
         {{"type", "dialup"}, {"proxy", "off"}, {"host", ""}, {"port", "8080"}, {"adjust", "0"}},
         "from_nothing.expected"},
        {"next_section.dat", {{"port", "8080"}}, "next_section.expected"},
        {"no_setup.dat", {{"type", "dialup"}}, "no_setup.expected"},
        {"spaced_key.dat", {{"port", "8080"}}, "spaced_key.expected"},
        {"leading_blanks.dat", {{"port", "8080"}}, "leading_blanks.expected"},
        {"trailing_blanks.dat",
         {{"host", "other"}, {"port", "8080"}, {"adjust", "5"}},
         "trailing_blanks.expected"},
        {"two_setups.dat", {{"port", "8080"}, {"host", "h"}}, "two_setups.expected"},
        {"open_bracket.dat", {{"port", "8080"}}, "open_bracket.expected"},
        {"long_line.dat", {{"port", "8080"}, {"adjust", "0"}}, "long_line.expected"},
        {"lf_only.dat", {{"port", "8080"}}, "lf_only.expected"},
        {"ctrl_z.dat", {{"host", "h"}}, "ctrl_z.expected"},
        {"portal.dat", {{"port", "8080"}}, "portal.expected"},
        // The key added after a last line without a line feed starts its own
        // line, so the next write of host keeps type.
        {"no_final_lf.dat", {{"type", "lan"}, {"host", "other"}}, "no_final_lf.expected"},
    };
    TempFolder folder;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.fixture ? c.fixture : "(no file)");
        const std::string path = folder / "adjust.dat";
        std::filesystem::remove(path);
        if (c.fixture != nullptr) {
            WriteBytes(path, Fixture(c.fixture));
        }
        for (const auto& [key, value] : c.writes) {
            EXPECT_EQ(WriteSetting(path, "setup", key, value), 0) << key;
        }
        // ReadBytes gives an optional, so a file that was never created differs from every
        // expected text, even an empty one.
        EXPECT_EQ(ReadBytes(path), Fixture(c.expected));
    }
}

// What the program does: read the five saved keys with their defaults, then
// save them in the button's order, each call rewriting the file.
TEST(WriteSetting, SavingTheDefaultsMakesTheFileOfAFirstSave) {
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    // The order matters as well as the values: on a file without these keys, each write adds its
    // line after the ones already written.
    const std::pair<const char*, const char*> keys[] = {
        {"type", "dialup"}, {"proxy", "off"}, {"host", ""}, {"port", "8080"}, {"adjust", "0"}};
    std::vector<std::string> values;
    for (const auto& [key, dflt] : keys) {
        std::string out;
        ReadSetting(path, "setup", key, out, dflt);
        values.push_back(out);
    }
    // The first round creates the file and the second finds every key in place. Both must give the
    // same bytes, so saving again replaces lines and adds neither a second section nor duplicate
    // keys.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(WriteSetting(path, "setup", keys[i].first, values[i]), 0);
        }
        EXPECT_EQ(ReadBytes(path),
                  "\r\n[setup]\r\ntype=dialup\r\nproxy=off\r\nhost=\r\nport=8080\r\nadjust=0\r\n")
            << "round " << round;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string out;
        // With this default, the empty host has to come from the line "host=" in the file. An
        // empty default would hide a key that was never written.
        ReadSetting(path, "setup", keys[i].first, out, "<default>");
        EXPECT_EQ(out, values[i]);
    }
}

// Values the reader could not give back as written are refused, and the file
// stays as it was. "port = " (the kept blanks) counts in the line's length.
TEST(WriteSetting, RefusesWhatWouldNotReadBack) {
    struct Case {
        std::string key;
        std::string value;
        bool accepted;
    };
    // The limit applies to the finished line, so it depends on what the file already holds. With a
    // plain "port=", 248 digits would make 253 bytes and fit, but the existing "PORT = " is kept
    // and brings them to 255. The text with a zero byte is built with its length, since a plain
    // literal would end at the zero and leave just "a", an acceptable value.
    const Case cases[] = {
        {"host", "a\nport=1", false},
        {"host", "a\rb", false},
        {"host", "a\x1a", false},
        {"host", std::string("a\0b", 3), false},
        {"host", std::string(249, 'h'), true},  // "host=" + 249 = 254 bytes
        {"host", std::string(250, 'h'), false},
        {"port", std::string(247, '9'), true},  // "port = " + 247 = 254 bytes
        {"port", std::string(248, '9'), false},
        {"[bad", "1", false},
        {"ho\nst", "1", false},
    };
    TempFolder folder;
    const std::string path = folder / "adjust.dat";
    const std::string before = "[setup]\r\nPORT = 80\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " <- " + std::to_string(c.value.size()) + " bytes");
        // Accepted cases change the file, so each case starts again from the same bytes. The
        // length cases for port rely on the "PORT = " line being there.
        WriteBytes(path, before);
        if (!c.accepted) {
            EXPECT_EQ(WriteSetting(path, "setup", c.key, c.value), -1);
            EXPECT_EQ(ReadBytes(path), before);
            continue;
        }
        EXPECT_EQ(WriteSetting(path, "setup", c.key, c.value), 0);
        std::string out;
        ReadSetting(path, "setup", c.key, out, "<default>");
        EXPECT_EQ(out, c.value);
        // The starting text has no blank line, so one found here can only come from the write.
        EXPECT_EQ(ReadBytes(path)->find("\r\n\r\n"), std::string::npos);  // no split-off tail
    }
    WriteBytes(path, before);
    // Section names are held to similar rules: a closing bracket inside the name would end the
    // header early, and 253 letters plus the two brackets make a line of 255 bytes.
    EXPECT_EQ(WriteSetting(path, "se]tup", "port", "1"), -1);
    EXPECT_EQ(WriteSetting(path, std::string(253, 's'), "port", "1"), -1);
    EXPECT_EQ(ReadBytes(path), before);
}

// Unlike reading, writing reports a path it cannot use. The second call also shows that
// WriteSetting does not create a missing parent folder.
TEST(WriteSetting, FailsOnAPathThatIsNoFile) {
    TempFolder folder;
    EXPECT_EQ(WriteSetting(folder.path(), "setup", "port", "1"), -1);
    EXPECT_EQ(WriteSetting(folder / "missing/adjust.dat", "setup", "port", "1"), -1);
}

}  // namespace
}  // namespace adjust
