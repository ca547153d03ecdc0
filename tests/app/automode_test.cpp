#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/automode.h"
#include "app/formsupport.h"

namespace adjust {
namespace {

// Exactly one argument after the program name may choose the mode, and digits count only directly
// behind the "s". Reading stops at the first other character, so "-s30x" gives 30 while "-s-3" and
// "-s 30" give 0.
TEST(ParseAutoOption, ChoosesUnattendedOnlyForOneDashSArgument) {
    struct Case {
        std::vector<std::string> args;
        int state, count;
    };
    // Numbers too long for an int keep their low 32 bits. The twenty nines are 10^20 - 1, whose
    // low half is 0x630FFFFF, or 1661992959.
    const Case cases[] = {
        {{"adjust"}, 0, 0},
        {{"adjust", "-s"}, 1, 0},
        {{"adjust", "-S"}, 1, 0},
        {{"adjust", "-s5"}, 1, 5},
        {{"adjust", "-s0"}, 1, 0},
        {{"adjust", "-s30x"}, 1, 30},
        {{"adjust", "-s-3"}, 1, 0},
        {{"adjust", "-s+3"}, 1, 0},
        {{"adjust", "-sabc"}, 1, 0},
        {{"adjust", "-silent"}, 1, 0},
        {{"adjust", "-s007"}, 1, 7},
        {{"adjust", "-s2147483647"}, 1, 2147483647},
        {{"adjust", "-s2147483648"}, 1, 0},  // low 32 bits: negative, so 0
        {{"adjust", "-s4294967301"}, 1, 5},  // 2^32 + 5 keeps its low 32 bits
        {{"adjust", "-s99999999999999999999"}, 1, 1661992959},
        {{"adjust", "-s", "30"}, 0, 0},
        {{"adjust", "-s 30"}, 1, 0},  // quoted: one argument, third character a blank
        {{"adjust", "s5"}, 0, 0},
        {{"adjust", "-x"}, 0, 0},
        {{"adjust", "-"}, 0, 0},
        {{"adjust", "--s5"}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        RunMode mode;
        ParseAutoOption(c.args, mode);
        std::string shown;
        for (const auto& a : c.args) {
            // Brackets keep the arguments apart in a failure message, so "-s 30" and "-s", "30"
            // look different.
            shown += "[" + a + "]";
        }
        EXPECT_EQ(mode.AutoState, c.state) << shown;
        EXPECT_EQ(mode.AutoCount, c.count) << shown;
    }
}

// The unattended run, tick by tick: the countdown's captions, the start at
// zero, then the watchdog's ten ticks to the end. A countdown that starts at
// 0 or below (as "-s" and "-s0" leave it) starts the fetch at the first tick.
TEST(TickAutoMode, CountsDownStartsThenEndsAfterTheWatchdog) {
    struct Case {
        int count;
        std::vector<std::string> captions;  // one per countdown tick, "" for none
    };
    const Case cases[] = {
        {3, {"スタート (残り 2 秒)", "スタート (残り 1 秒)", "スタート"}},
        {1, {"スタート"}},
        {0, {""}},
        {-5, {""}},
    };
    for (const Case& c : cases) {
        // State 1 is the countdown. The same object goes through the countdown and the watchdog
        // below, so the second loop depends on what the first left behind.
        RunMode mode{1, c.count};
        for (std::size_t i = 0; i < c.captions.size(); ++i) {
            const AutoTick tick = TickAutoMode(mode);
            EXPECT_EQ(tick.caption.value_or(""), c.captions[i]) << c.count << " tick " << i;
            // A count of 3 starts on its third tick; 0 and -5 have a single row and start at once,
            // without a caption.
            const bool last = i + 1 == c.captions.size();
            EXPECT_EQ(tick.start, last) << c.count << " tick " << i;
            EXPECT_FALSE(tick.finish);
        }
        // The start itself loads the watchdog: state 2 with ten ticks to go, whatever the
        // countdown began with.
        EXPECT_EQ(mode.AutoState, 2);
        EXPECT_EQ(mode.AutoCount, 10);
        // Nine silent ticks, then the tenth asks for the end.
        for (int i = 1; i <= 10; ++i) {
            const AutoTick tick = TickAutoMode(mode);
            EXPECT_FALSE(tick.caption || tick.start) << c.count << " watchdog " << i;
            EXPECT_EQ(tick.finish, i == 10) << c.count << " watchdog " << i;
        }
    }
}

// A default RunMode is manual use. A tick then asks for nothing and must not count down either, so
// the count stays 0 and does not go negative.
TEST(TickAutoMode, ManualUseAsksNothing) {
    RunMode mode;
    const AutoTick tick = TickAutoMode(mode);
    EXPECT_FALSE(tick.caption || tick.start || tick.finish);
    EXPECT_EQ(mode.AutoState, 0);
    EXPECT_EQ(mode.AutoCount, 0);
}

TEST(NoStepLine, SaysWhyInOneLineOfText) {
    using Kind = NoStepReason::Kind;
    struct Case {
        NoStepReason reason;
        std::string keyword;
        std::string line;
    };
    const Case cases[] = {
        {{Kind::DialupDown, ""},
         "Date.parse",
         "ダイヤルアップ接続されていないので、取得せずに終了します"},
        {{Kind::NoAgreement, ""},
         "Date.parse",
         "過半数のサーバーの時刻が一致しないので、時刻を合わせずに終了します"},
        {{Kind::NoTime, "HTTP/1.0 500 Unable to connect"},
         "Date.parse",
         "時刻を読めませんでした: 応答に keyword \"Date.parse\" と、その後 40 バイト以内の時刻が"
         "ありません。応答の 1 行目: HTTP/1.0 500 Unable to connect"},
        {{Kind::NoTime, ""},
         "Date.parse",
         "時刻を読めませんでした: 応答に keyword \"Date.parse\" と、その後 40 バイト以内の時刻が"
         "ありません。応答の 1 行目: （空）"},
        {{Kind::NoDate, "HTTP/1.1 200 OK"},
         "Date.parse",
         "時刻を読めませんでした: 応答に使える Date ヘッダーがありません。応答の 1 行目: "
         "HTTP/1.1 200 OK"},
        // Controls, DEL and bytes that are no UTF-8 (a cut character too) are
        // escaped; whole characters stay.
        {{Kind::NoDate, "HTTP/1.0 200 \x1b[31m\x7f 時刻 \xff\xe6\x99"},
         "",
         "時刻を読めませんでした: 応答に使える Date ヘッダーがありません。応答の 1 行目: "
         "HTTP/1.0 200 \\x1B[31m\\x7F 時刻 \\xFF\\xE6\\x99"},
        {{Kind::NoTime, "x"},
         "時刻\t",
         std::string("時刻を読めませんでした: 応答に keyword \"時刻\\x09\" と、") +
             "その後 40 バイト以内の時刻がありません。応答の 1 行目: x"},
        // Nothing came: why, and nothing of a keyword or a first line.
        {{Kind::NoReply, "", "'ASync Lookup' API でWindows ソケットエラー: x (-2)"},
         "Date.parse",
         "時刻を読めませんでした: 応答が届きませんでした: 'ASync Lookup' API でWindows "
         "ソケットエラー: x (-2)"},
        {{Kind::NoReply, ""}, "Date.parse", "時刻を読めませんでした: 応答が届きませんでした"},
        {{Kind::Unanswered, "", "接続に 10 秒以内に応答がありませんでした [ 127.0.0.1:8080 ]"},
         "Date.parse",
         "時刻を読めませんでした: 接続に 10 秒以内に応答がありませんでした [ 127.0.0.1:8080 ]"},
        {{Kind::ProxyLogin, "HTTP/1.1 407 Proxy Authentication Required"},
         "Date.parse",
         "時刻を読めませんでした: プロキシがログインを求めています。応答の 1 行目: HTTP/1.1 407 "
         "Proxy Authentication Required"},
        {{Kind::ProxyFailed, "HTTP/1.1 503 Service Unavailable"},
         "Date.parse",
         "時刻を読めませんでした: プロキシが転送に失敗しました。応答の 1 行目: HTTP/1.1 503 "
         "Service Unavailable"},
        {{Kind::NoTime, "HTTP/1.0 200 OK", "", true, true},
         "Date.parse",
         "時刻を読めませんでした: 応答に keyword \"Date.parse\" と、その後 40 バイト以内の時刻が"
         "ありません。応答は 29999 バイトを超え、残せなかった部分にあったのかもしれません。"
         "応答はまだ届いている途中でした。応答の 1 行目: HTTP/1.0 200 OK"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NoStepLine(c.reason, c.keyword), c.line);
    }
}

// A variable set to the empty string counts like an unset one; a single non-empty value among the
// three is enough to leave the choice of platform alone.
TEST(UnattendedPlatform, OffscreenOnlyWhenNeitherAPlatformNorADisplayIsNamed) {
    struct Case {
        const char *platform, *display, *wayland;
        bool offscreen;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true},   {"", "", "", true},
        {"xcb", nullptr, nullptr, false},    {"offscreen", nullptr, nullptr, false},
        {nullptr, ":0", nullptr, false},     {nullptr, nullptr, "wayland-0", false},
        {nullptr, ":0", "wayland-0", false},
    };
    for (const Case& c : cases) {
        const auto platform = UnattendedPlatform(c.platform, c.display, c.wayland);
        // No choice is compared as "", so the table needs only a flag. The message prints "-" for
        // nullptr, which must not be streamed as a string.
        EXPECT_EQ(platform.value_or(""), c.offscreen ? "offscreen" : "")
            << (c.platform ? c.platform : "-") << " " << (c.display ? c.display : "-") << " "
            << (c.wayland ? c.wayland : "-");
    }
    // The option letter counts in either case, and a number in an argument of its own makes the
    // run a manual one.
    EXPECT_TRUE(IsUnattended({"adjust", "-S30"}));
    EXPECT_FALSE(IsUnattended({"adjust", "-s", "30"}));
}

TEST(IsPlatformChatter, OnlyThePlatformsOwnWarnings) {
    struct Case {
        bool severe;
        std::string category, message;
        bool chatter;
    };
    // Severe messages are kept even when their category or text would match. "qt.qpackage" begins
    // with the letters of "qt.qpa" but is another category, so comparing the bare prefix would
    // wrongly drop it.
    const Case cases[] = {
        {false, "default", "This plugin does not support propagateSizeHints()", true},
        {false, "default", "This plugin does not support raise()", true},
        {false, "qt.qpa.xcb", "could not connect to display", true},
        {false, "qt.qpa.fonts", "Populating font family aliases took 120 ms", true},
        {false, "default", "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/x'", true},
        {true, "qt.qpa.plugin", "Could not load the Qt platform plugin", false},
        {true, "default", "This plugin does not support propagateSizeHints()", false},
        {false, "default", "QSslSocket: cannot resolve SSL_CTX_new", false},
        {false, "qt.network.ssl", "No functional TLS backend was found", false},
        {false, "qt.qpackage", "not ours", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsPlatformChatter(c.severe, c.category, c.message), c.chatter)
            << c.category << ": " << c.message;
    }
}

// The first character keeps its case and the rest is lowered: ADJUST.EXE gives Adjust, aDJUST
// gives adjust. The dot is looked for in the file name only, so the one in "my.tools" cuts
// nothing.
TEST(ApplicationTitle, FileNameToItsFirstDotFirstCharacterKept) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/bin/adjust", "adjust"}, {"/opt/tools/ADJUST.EXE", "Adjust"},
        {"/opt/my.tools/adjust", "adjust"},  {"/home/u/bin/Adjust.v2.bin", "Adjust"},
        {"/home/u/bin/aDJUST", "adjust"},
    };
    for (const auto& [path, title] : cases) {
        EXPECT_EQ(ApplicationTitle(path).toStdString(), title) << path;
    }
}

}  // namespace
}  // namespace adjust
