// The real program, run as a user runs it: copied into a fresh folder with its
// settings file, unprivileged, its clock setters caught by the preloaded shim,
// fetching from loopback servers and through real proxies. Runs that only
// wait are started together, so each case takes about as long as its
// slowest run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string kTimeHost = ADJUST_E2E_TIME_HOST;
const std::string kUrl = "http://time.test/cgi-bin/JST.pl";
const std::string kShown = "自動実行します";
const std::string kConnected = "接続しました [ 127.0.0.1 ]";
const std::string kDisconnected = "切断されました [ 127.0.0.1 ]";
const std::string kEnding = "終了します";
const std::string kRefused = "時刻を合わせられませんでした: ";
const std::string kSet = "時刻を合わせました";

// Settings that send the fetch to a loopback port: always-on, through the
// "proxy" 127.0.0.1:port. A plain server there answers the absolute URL of
// the request line as if it were the proxy.
std::string LoopbackSettings(std::uint16_t port, const std::string& adjust = "0",
                             const std::string& url = kUrl) {
    return SettingsText({{"type", "lan"},
                         {"proxy", "on"},
                         {"host", "127.0.0.1"},
                         {"port", std::to_string(port)},
                         {"adjust", adjust},
                         {"url", url}});
}

// The row that the current thread checks, for the timing report.
thread_local std::string currentRow;

// Runs `check(row)` for all rows at once; failures name their row.
template <typename Row, typename Check>
void ForAllAtOnce(const std::vector<Row>& rows, Check check) {
    std::vector<std::thread> threads;
    for (const Row& row : rows) {
        threads.emplace_back([&check, &row] {
            SCOPED_TRACE(row.name);
            currentRow = row.name;
            try {
                check(row);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The program asked for exactly one step of the wall clock by `seconds`,
// to a whole second. The shim measures the step against its own reading of
// the clock, which can lie one second later than the program's.
void ExpectOneStep(const std::vector<ClockCall>& calls, long long seconds) {
    ASSERT_EQ(calls.size(), 1U);
    const ClockCall& call = calls[0];
    EXPECT_EQ(call.name, "clock_settime");
    EXPECT_EQ(call.clock, 0) << "CLOCK_REALTIME";
    EXPECT_EQ(call.nsec, 0);
    if (call.delta == seconds - 1) {
        EXPECT_LT(call.nowNsec, 100'000'000) << "off by one second, not at a second's boundary";
    } else {
        EXPECT_EQ(call.delta, seconds);
    }
}

// Within [low, high] seconds. The measured time is reported either way, so
// that a run on a slow machine shows how close it came.
void ExpectSeconds(double seconds, double low, double high, const std::string& what) {
    std::printf("%s%s%s: %.3f s (expected %.1f..%.1f)\n", currentRow.c_str(),
                currentRow.empty() ? "" : ": ", what.c_str(), seconds, low, high);
    EXPECT_GE(seconds, low) << what;
    EXPECT_LE(seconds, high) << what;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ShimProblem(), "") << "the program must not be run"; }
};

TEST(ClockShim, CatchesTheClockSettersOfAnUnprivilegedRun) {
    // Runs the probe exactly as the program is run: as the unprivileged
    // runner, with the shim (and a sanitizer runtime) preloaded from a fresh
    // folder.
    EXPECT_EQ(ShimProblem(), "");
}

TEST_F(EndToEnd, UnattendedFetchCountsDownSendsTheRequestAndEndsFiveSecondsAfterTheReply) {
    struct Row {
        std::string name;
        std::string option;
        double countdown;
    };
    ForAllAtOnce(std::vector<Row>{{"-s2", "-s2", 2.0}, {"-s", "-s", 1.0}}, [](const Row& row) {
        TimeServer server(Reply::Page, 30);
        ProgramRun run({row.option}, LoopbackSettings(server.Port()));
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        const auto shown = run.LineTime(kShown);
        ASSERT_TRUE(shown) << run.Transcript();
        const auto visits = server.Visits();
        ASSERT_EQ(visits.size(), 1U) << run.Transcript();
        const TimeServer::Visit& visit = visits[0];

        EXPECT_EQ(visit.request, "GET " + kUrl +
                                     " HTTP/1.0\r\nConnection: close\r\nPragma: no-cache\r\n"
                                     "Host: " +
                                     kTimeHost + "\r\n\r\n");
        // The timer starts when the window is shown and ticks once a second.
        ExpectSeconds(SecondsBetween(*shown, visit.accepted), row.countdown - 0.1,
                      row.countdown + 0.6, "window shown to connection");
        ASSERT_TRUE(visit.closed);
        ExpectSeconds(SecondsBetween(*visit.closed, run.Process().EndedAt()), 4.9, 7.0,
                      "reply to exit");
        EXPECT_EQ(run.Process().ExitCode(), 0);
        EXPECT_THAT(run.Texts(),
                    ElementsAre(kShown, kConnected, kDisconnected,
                                MatchesRegex("取得に [0-9]+ ミリ秒かかりました"),
                                "Server " + visit.pageTime, "Local  " + visit.localTime,
                                "30 秒のずれがあります", StartsWith(kRefused), kEnding))
            << run.Transcript();
    });
}

TEST_F(EndToEnd, ClockIsSteppedByTheGapOnlyBetweenThreeAndFiftyNineSeconds) {
    struct Row {
        std::string name;
        int pageAhead;
        std::string adjust;
        bool allowed;  // the shim lets the setter succeed
        std::optional<int> step;
        std::string decision;  // the line after the gap line (a prefix)
    };
    const std::vector<Row> rows = {
        {"page 30 s ahead, setting refused", 30, "0", false, 30, kRefused},
        {"page 30 s ahead, setting allowed", 30, "0", true, 30, kSet},
        {"page 30 s behind", -30, "0", true, -30, kSet},
        {"page 1 s ahead", 1, "0", false, std::nullopt, "２秒以内の誤差なので自動調整しません"},
        {"page 90 s ahead", 90, "0", true, std::nullopt, "１分以上違うので自動調整しません"},
        {"equal clocks, correction 5", 0, "5", false, 5, kRefused},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        TimeServer server(Reply::Page, row.pageAhead);
        ProgramRun run({"-s"}, LoopbackSettings(server.Port(), row.adjust), row.allowed);
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), 0);
        const int gap = row.pageAhead + std::stoi(row.adjust);
        const std::vector<std::string> texts = run.Texts();
        const auto gapLine =
            std::find(texts.begin(), texts.end(), std::to_string(gap) + " 秒のずれがあります");
        ASSERT_NE(gapLine, texts.end()) << run.Transcript();
        ASSERT_NE(gapLine + 1, texts.end()) << run.Transcript();
        EXPECT_THAT(*(gapLine + 1), StartsWith(row.decision)) << run.Transcript();
        if (row.step) {
            ExpectOneStep(run.ClockCalls(), *row.step);
        } else {
            EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        }
    });
}

TEST_F(EndToEnd, WatchdogEndsAFetchThatGetsNoClosedReply) {
    enum class Target { Silent, PageHeldOpen, NeverConnects, Refuses };
    struct Row {
        std::string name;
        Target target;
        // Seconds after the window is shown: the fetch starts at the first
        // tick, the watchdog fires at the eleventh.
        double exit;
        bool disconnects;   // the watchdog's close runs the disconnect handler
        std::string error;  // what the error report shows on standard error
    };
    const std::vector<Row> rows = {
        {"server silent", Target::Silent, 16.0, true, ""},
        {"page sent, connection held open", Target::PageHeldOpen, 16.0, true, ""},
        {"connection never made", Target::NeverConnects, 11.0, false, ""},
        {"connection refused", Target::Refuses, 11.0, false, "非同期ソケットエラー"},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        std::optional<TimeServer> server;
        std::optional<StalledPort> stalled;
        std::optional<RefusingPort> refusing;
        std::uint16_t port = 0;
        switch (row.target) {
            case Target::Silent:
                port = server.emplace(Reply::Silent, 0).Port();
                break;
            case Target::PageHeldOpen:
                port = server.emplace(Reply::PageThenHold, 30).Port();
                break;
            case Target::NeverConnects:
                port = stalled.emplace().Port();
                break;
            case Target::Refuses:
                port = refusing.emplace().Port();
                break;
        }
        ProgramRun run({"-s"}, LoopbackSettings(port));
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        const auto shown = run.LineTime(kShown);
        ASSERT_TRUE(shown) << run.Transcript();
        ExpectSeconds(SecondsBetween(*shown, run.Process().EndedAt()), row.exit - 0.1,
                      row.exit + 1.5, "window shown to exit");
        EXPECT_EQ(run.Process().ExitCode(), 0);
        EXPECT_THAT(run.Process().ErrorText(), HasSubstr(row.error)) << run.Transcript();

        const auto disconnected = run.LineTime(kDisconnected);
        if (!row.disconnects) {
            EXPECT_FALSE(run.HasLine("切断されました", true)) << run.Transcript();
            EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
            return;
        }
        ASSERT_TRUE(disconnected) << run.Transcript();
        ExpectSeconds(SecondsBetween(*shown, *disconnected), 10.9, 11.6,
                      "window shown to the watchdog's close");
        EXPECT_TRUE(run.HasLine(kEnding)) << run.Transcript();
        if (row.target == Target::Silent) {
            EXPECT_TRUE(run.HasLine("取得に ", true)) << run.Transcript();
            EXPECT_FALSE(run.HasLine("Server ", true)) << run.Transcript();
            EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        } else {
            // The page arrived ten seconds before the close: the gap is the
            // page's, measured when its data arrived.
            EXPECT_TRUE(run.HasLine("30 秒のずれがあります")) << run.Transcript();
            ExpectOneStep(run.ClockCalls(), 30);
        }
    });
}

TEST_F(EndToEnd, DialupModeWithoutALinkEndsAtTheFirstTickWithoutConnecting) {
    struct Row {
        std::string name;
        bool typeLine;
    };
    ForAllAtOnce(std::vector<Row>{{"type=dialup", true}, {"no type setting", false}},
                 [](const Row& row) {
                     TimeServer server(Reply::Page, 30);
                     std::vector<std::pair<std::string, std::string>> keys = {
                         {"proxy", "on"},
                         {"host", "127.0.0.1"},
                         {"port", std::to_string(server.Port())},
                         {"url", kUrl}};
                     if (row.typeLine) {
                         keys.insert(keys.begin(), {"type", "dialup"});
                     }
                     ProgramRun run({"-s"}, SettingsText(keys));
                     ASSERT_TRUE(run.Process().WaitForExit(20s)) << run.Transcript();
                     const auto shown = run.LineTime(kShown);
                     ASSERT_TRUE(shown) << run.Transcript();
                     // At the first tick, one second after the window appears; the
                     // upper bound leaves room for a loaded sanitizer run, and still
                     // lies far below the watchdog's ten seconds.
                     ExpectSeconds(SecondsBetween(*shown, run.Process().EndedAt()), 0.9, 3.5,
                                   "window shown to exit");
                     EXPECT_EQ(run.Process().ExitCode(), 0);
                     // A connection the program made would have been accepted by now.
                     std::this_thread::sleep_for(200ms);
                     EXPECT_TRUE(server.Visits().empty());
                     EXPECT_THAT(run.Texts(), ElementsAre(kShown)) << run.Transcript();
                 });
}

TEST_F(EndToEnd, AnythingButOneDashSArgumentLeavesTheWindowOpenWithoutFetching) {
    struct Row {
        std::string name;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"-s 30 as two arguments", {"-s", "30"}},
        {"-x", {"-x"}},
        {"no arguments", {}},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        TimeServer server(Reply::Page, 30);
        ProgramRun run(row.args, LoopbackSettings(server.Port()));
        EXPECT_FALSE(run.Process().WaitForExit(3s)) << run.Transcript();
        EXPECT_TRUE(server.Visits().empty());
        run.Process().Kill();
        EXPECT_EQ(run.Process().ExitCode(), 128 + SIGKILL) << run.Transcript();
        EXPECT_TRUE(run.Texts().empty()) << run.Transcript();
    });
}

// One whole fetch through a real proxy: the proxy closes the program's
// connection after passing the reply on, so the program ends five seconds
// after the reply, not after the proxy's idle time-out.
void FetchThroughProxy(Proxy::Kind kind) {
    currentRow = kind == Proxy::Kind::Squid ? "squid" : "tinyproxy";
    TimeServer origin(Reply::Page, 30);
    Proxy proxy(kind);
    ASSERT_TRUE(proxy.Up()) << proxy.Problem();
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/cgi-bin/JST.pl";
    ProgramRun run({"-s"}, LoopbackSettings(proxy.Port(), "0", url));
    ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
    EXPECT_EQ(run.Process().ExitCode(), 0);

    const auto visits = origin.Visits();
    ASSERT_EQ(visits.size(), 1U) << run.Transcript();
    EXPECT_THAT(visits[0].request, StartsWith("GET /cgi-bin/JST.pl HTTP/1.")) << visits[0].request;
    ASSERT_TRUE(visits[0].closed);
    const auto disconnected = run.LineTime(kDisconnected);
    ASSERT_TRUE(disconnected) << run.Transcript();
    ExpectSeconds(SecondsBetween(*visits[0].closed, *disconnected), -0.1, 1.0,
                  "origin's close to the program's disconnect");
    ExpectSeconds(SecondsBetween(*visits[0].closed, run.Process().EndedAt()), 4.9, 7.0,
                  "reply to exit");
    EXPECT_TRUE(run.HasLine(kConnected)) << run.Transcript();
    EXPECT_TRUE(run.HasLine("30 秒のずれがあります")) << run.Transcript();
    ExpectOneStep(run.ClockCalls(), 30);
}

TEST_F(EndToEnd, FetchThroughSquid) {
    if (Proxy::Program(Proxy::Kind::Squid).empty()) {
        GTEST_SKIP() << "squid is not installed (Debian package squid)";
    }
    FetchThroughProxy(Proxy::Kind::Squid);
}

TEST_F(EndToEnd, FetchThroughTinyproxy) {
    if (Proxy::Program(Proxy::Kind::Tinyproxy).empty()) {
        GTEST_SKIP() << "tinyproxy is not installed (Debian package tinyproxy)";
    }
    FetchThroughProxy(Proxy::Kind::Tinyproxy);
}

}  // namespace
}  // namespace e2e
