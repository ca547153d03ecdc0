// An unattended run's standard error, as a scheduler's journal keeps it: run
// as cron runs it (no display, no platform named), the program ends with 0
// and writes nothing there but its own lines, one of which says why a run
// ended without setting the clock where its log does not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "proxies.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The environment of a run from cron or a timer: no display, no platform.
const std::vector<std::string> kNoDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};

const std::string kNoTime =
    "時刻を読めませんでした: 応答に keyword \"Date.parse\" と、その後 40 バイト以内の時刻が"
    "ありません。応答の 1 行目: ";
const std::string kNoDate =
    "時刻を読めませんでした: 応答に使える Date ヘッダーがありません。応答の 1 行目: ";

class Unattended : public ProgramTest {};

TEST_F(Unattended, WithoutADisplayRunsOffscreenAndKeepsQtsMessagesOutOfStandardError) {
    struct Row {
        std::string name;
        std::vector<std::string> env;
    };
    const std::vector<Row> rows = {
        {"no display, no platform (cron)", kNoDisplay},
        {"the offscreen platform named (the user unit)", {"QT_QPA_PLATFORM=offscreen"}},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        TimeServer server(Reply::Page, 0);
        ProgramRun run({"-s"}, LoopbackSettings(server.Port()), false, row.env);
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitSet) << run.Transcript();
        EXPECT_EQ(run.Process().ErrorText(), "") << run.Transcript();
        EXPECT_THAT(run.Texts(), ElementsAre(kShown, kConnected, kDisconnected,
                                             MatchesRegex(kElapsed), MatchesRegex("Server .*"),
                                             MatchesRegex("Local  .*"), kWithinTwo, kEnding))
            << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
    });
}

TEST_F(Unattended, SaysOnStandardErrorWhyItEndedWithoutAStep) {
    enum class Target { Dialup, ProxysErrorPage, DatelessReply };
    struct Row {
        std::string name;
        Target target;
        std::string error;  // standard error, a pattern
    };
    const std::vector<Row> rows = {
        {"dial-up mode without a link", Target::Dialup,
         "ダイヤルアップ接続されていないので、取得せずに終了します\n"},
        // tinyproxy's own error page for an origin that refuses.
        {"a proxy's 500 page", Target::ProxysErrorPage, kNoTime + "HTTP/1\\.[01] 500 [^\n]*\n"},
        {"source=date, a reply without Date", Target::DatelessReply,
         kNoDate + "HTTP/1\\.0 200 OK\n"},
    };
    if (Proxy::Program(Proxy::Kind::Tinyproxy).empty()) {
        GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
    }
    ForAllAtOnce(rows, [](const Row& row) {
        std::optional<RefusingPort> refusing;
        std::optional<Proxy> proxy;
        std::optional<ScriptedServer> dateless;
        std::string settings;
        switch (row.target) {
            case Target::Dialup:
                settings = SettingsText({{"type", "dialup"}, {"url", kUrl}});
                break;
            case Target::ProxysErrorPage:
                refusing.emplace();
                proxy.emplace(Proxy::Kind::Tinyproxy);
                ASSERT_TRUE(proxy->Up()) << proxy->Problem();
                settings = LoopbackSettings(proxy->Port(), ProxiedUrl(refusing->Port()));
                break;
            case Target::DatelessReply:
                dateless.emplace([](ScriptedServer::Peer& peer) {
                    peer.Send(
                        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nDate: in the body\n");
                });
                settings = LoopbackSettings(dateless->Port()) + "source=date\r\nsamples=1\r\n";
                break;
        }
        ProgramRun run({"-s"}, settings, false, kNoDisplay);
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        // One line, and nothing else.
        std::printf("%s: standard error: %s", row.name.c_str(), run.Process().ErrorText().c_str());
        EXPECT_THAT(run.Process().ErrorText(), MatchesRegex(row.error)) << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        // The window's log is as it always was.
        if (row.target == Target::Dialup) {
            EXPECT_THAT(run.Texts(), ElementsAre(kShown)) << run.Transcript();
        } else {
            EXPECT_THAT(run.Texts(), ElementsAre(kShown, kConnected, kDisconnected,
                                                 MatchesRegex(kElapsed), kEnding))
                << run.Transcript();
        }
    });
}

// Whether a daemon keeps the clock synchronised, a sandboxed service can
// learn only from the kernel (no system bus here either): the clock shim
// answers the kernel's read with the state each row asks for. The kernel is
// read before the step, which would make it forget.
TEST_F(Unattended, WarnsFromTheKernelsOwnStateThatASynchronisationWouldUndoTheStep) {
    const std::string warning =
        "注意: 自動時刻同期が有効です。合わせた時刻は自動同期で上書きされることがあります";
    struct Row {
        std::string name;
        std::vector<std::string> env;
        bool warns;
    };
    const std::vector<Row> rows = {
        {"synchronised by a daemon", {"ADJUST_TEST_CLOCK_SYNC=synced"}, true},
        {"nobody synchronises", {}, false},
    };
    ForAllAtOnce(rows, [&warning](const Row& row) {
        TimeServer server(Reply::Page, 30);
        ProgramRun run({"-s"}, LoopbackSettings(server.Port()), true, row.env);
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitSet) << run.Transcript();
        std::vector<Matcher<std::string>> expected = {kShown,
                                                      kConnected,
                                                      kDisconnected,
                                                      MatchesRegex(kElapsed),
                                                      StartsWith("Server "),
                                                      StartsWith("Local  "),
                                                      "30 秒のずれがあります",
                                                      kSet};
        if (row.warns) {
            expected.emplace_back(warning);
        }
        expected.emplace_back(kEnding);
        EXPECT_THAT(run.Texts(), ElementsAreArray(expected)) << run.Transcript();
        ExpectOneStep(run.ClockCalls(), 30);
    });
}

// Manual use has nowhere to go without a display: one line that says so and
// points to -s, and an end of its own, instead of Qt's abort or a window
// nobody sees that runs for ever. Two arguments are manual use too.
TEST_F(Unattended, ManualUseWithoutADisplayEndsAtOnceWithOneLine) {
    struct Row {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"no argument", {}},
        {"--help", {"--help"}},
        {"-s 5 (two arguments)", {"-s", "5"}},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        ProgramRun run(row.args, LoopbackSettings(1), false, kNoDisplay);
        ASSERT_TRUE(run.Process().WaitForExit(15s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), 69) << run.Transcript();
        EXPECT_EQ(run.Process().ErrorText(),
                  "ウィンドウを開くにはディスプレイ (DISPLAY か WAYLAND_DISPLAY) が必要です。"
                  "ディスプレイなしで時刻を合わせるには adjust -s[N] で自動実行してください\n")
            << run.Transcript();
        EXPECT_TRUE(run.Texts().empty()) << run.Transcript();
    });
}

}  // namespace
}  // namespace e2e
