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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "proxies.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string kTimeHost = ADJUST_E2E_TIME_HOST;

class EndToEnd : public ProgramTest {};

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
        EXPECT_EQ(run.Process().ExitCode(), kExitNotSet) << run.Transcript();
        EXPECT_THAT(run.Texts(),
                    ElementsAre(kShown, kConnected, kDisconnected, MatchesRegex(kElapsed),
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
        {"page 1 s ahead", 1, "0", false, std::nullopt, kWithinTwo},
        {"page 90 s ahead", 90, "0", true, std::nullopt, kOverAMinute},
        {"equal clocks, correction 5", 0, "5", false, 5, kRefused},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        TimeServer server(Reply::Page, row.pageAhead);
        ProgramRun run({"-s"}, LoopbackSettings(server.Port(), kUrl, row.adjust), row.allowed);
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), StatusOfDecision(row.decision)) << run.Transcript();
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
        EXPECT_EQ(run.Process().ExitCode(),
                  row.target == Target::PageHeldOpen ? kExitNotSet : kExitNoTime)
            << run.Transcript();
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

TEST_F(EndToEnd, ComparesThePagesTimeWithTheLocalTimeAtWhichThatTimeArrived) {
    // A page behind a slow script comes five seconds after its headers; a
    // peer that holds the connection closes five seconds after its page.
    // Either way the step is the page's own offset: the first data and the
    // close are both five seconds away from the moment the page's time was
    // true.
    struct Row {
        std::string name;
        bool headersFirst;  // else the whole reply at once, then the wait
        int pageAhead;
    };
    const std::vector<Row> rows = {
        {"headers at once, exact page five seconds later", true, 0},
        {"headers at once, page 4 s ahead five seconds later", true, 4},
        {"page 4 s ahead at once, connection held five seconds", false, 4},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        std::mutex mutex;
        std::optional<PageTime> sent;
        bool taken = true;
        ScriptedServer server([&](ScriptedServer::Peer& peer) {
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
            const auto wait = [&peer] { return peer.WaitUntilTaken(10s) && peer.Pause(5s); };
            if (row.headersFirst && !(peer.Send(head) && wait())) {
                return;
            }
            const PageTime time = PageTimeOfDay(row.pageAhead);
            {
                std::lock_guard lock(mutex);
                sent = time;
            }
            const std::string page =
                "<script>var t = Date.parse(\"Tue Dec 15 " + time.shown + " 2026\");</script>\n";
            if (!peer.Send(row.headersFirst ? page : head + page)) {
                return;
            }
            if (!row.headersFirst) {
                const bool done = wait();
                std::lock_guard lock(mutex);
                taken = done;
            }
        });
        ProgramRun run({"-s"}, LoopbackSettings(server.Port()));
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), row.pageAhead == 0 ? kExitSet : kExitNotSet)
            << run.Transcript();
        std::lock_guard lock(mutex);
        ASSERT_TRUE(sent && taken) << "the page was not sent and read" << run.Transcript();

        const std::vector<std::string> texts = run.Texts();
        ASSERT_GE(texts.size(), 7U) << run.Transcript();
        // The elapsed line still runs from the request to the close.
        const long ms = std::stol(texts[3].substr(texts[3].find(' ') + 1));
        std::printf("%s: elapsed line %ld ms\n", row.name.c_str(), ms);
        EXPECT_GE(ms, 4900) << texts[3];
        EXPECT_EQ(texts[4], "Server " + sent->shown) << run.Transcript();
        EXPECT_EQ(texts[5], "Local  " + sent->local) << run.Transcript();
        if (row.pageAhead == 0) {
            EXPECT_THAT(texts,
                        ElementsAre(kShown, kConnected, kDisconnected, MatchesRegex(kElapsed),
                                    texts[4], texts[5], kWithinTwo, kEnding))
                << run.Transcript();
            EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        } else {
            EXPECT_THAT(texts, ElementsAre(kShown, kConnected, kDisconnected,
                                           MatchesRegex(kElapsed), texts[4], texts[5],
                                           std::to_string(row.pageAhead) + " 秒のずれがあります",
                                           StartsWith(kRefused), kEnding))
                << run.Transcript();
            ExpectOneStep(run.ClockCalls(), row.pageAhead);
        }
        for (const ClockCall& call : run.ClockCalls()) {
            std::printf("%s: step %lld s\n", row.name.c_str(), call.delta);
        }
    });
}

// Whatever error box opens, and whichever handler opens it, an unattended run
// ends by itself: at the latest when the watchdog closes the window, ten ticks
// after the fetch started, plus the disconnect handler's 5-second wait where
// that handler gets to its exit path. No one presses OK; the box's text goes
// to standard error when it opens.
TEST_F(EndToEnd, UnattendedRunsEndByThemselvesWhateverBoxOpens) {
    enum class Target { Nothing, Page, PageHeldOpen };
    struct Row {
        std::string name;
        std::string host, port;  // the proxy fields; an empty port: the server's
        std::string adjust;
        Target target;
        // Seconds from the window's showing to the end. With -s1 the fetch
        // starts at the first tick and the watchdog closes at the eleventh.
        double exit;
        std::string box;
        bool disconnects;  // the disconnect handler runs
    };
    const std::vector<Row> rows = {
        // The countdown's own tick opens the box; the ticks after it run
        // inside the box.
        {"Port abc", "127.0.0.1", "abc", "0", Target::Nothing, 11.0, "'abc' は整数ではありません.",
         false},
        {"Port 70000", "127.0.0.1", "70000", "0", Target::Nothing, 11.0,
         "'70000' はポート番号 (1～65535) ではありません.", false},
        // The disconnect handler runs first and ends the run five seconds
        // after the failure; the box opens as the program quits.
        {"empty proxy host", "", "8080", "0", Target::Nothing, 6.0, "アドレスが指定されていません.",
         true},
        // The server's close runs the disconnect handler, which fails before
        // its exit path; the watchdog ends the run with the box open.
        {"bad correction, server closes", "127.0.0.1", "", "x", Target::Page, 11.0,
         "'x' は整数ではありません.", true},
        // The watchdog's deactivation runs the disconnect handler, which
        // fails inside the watchdog's tick; the window closes all the same.
        {"bad correction, page held open", "127.0.0.1", "", "x", Target::PageHeldOpen, 11.0,
         "'x' は整数ではありません.", true},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        std::optional<TimeServer> server;
        std::string port = row.port;
        if (row.target != Target::Nothing) {
            port = std::to_string(
                server.emplace(row.target == Target::Page ? Reply::Page : Reply::PageThenHold, 30)
                    .Port());
        }
        ProgramRun run({"-s1"}, SettingsText({{"type", "lan"},
                                              {"proxy", "on"},
                                              {"host", row.host},
                                              {"port", port},
                                              {"adjust", row.adjust},
                                              {"url", kUrl}}));
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        const auto shown = run.LineTime(kShown);
        ASSERT_TRUE(shown) << run.Transcript();
        ExpectSeconds(SecondsBetween(*shown, run.Process().EndedAt()), row.exit - 0.1,
                      row.exit + 1.5, "window shown to exit");
        EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        EXPECT_THAT(run.Process().ErrorText(), HasSubstr(row.box + "\n")) << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        const auto disconnected = run.LineTime("切断されました", true);
        EXPECT_EQ(disconnected.has_value(), row.disconnects) << run.Transcript();
        if (row.target == Target::Nothing && row.disconnects) {
            EXPECT_THAT(run.Texts(),
                        ElementsAre(kShown, "切断されました [  ]", MatchesRegex(kElapsed), kEnding))
                << run.Transcript();
            ASSERT_TRUE(disconnected);
            ExpectSeconds(SecondsBetween(*disconnected, run.Process().EndedAt()), 4.9, 7.0,
                          "failure to exit");
        }
        if (row.target != Target::Nothing) {
            // The handler failed at the correction, after the local time.
            EXPECT_TRUE(run.HasLine("Local  ", true)) << run.Transcript();
            EXPECT_FALSE(run.HasLine(kEnding)) << run.Transcript();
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
                     EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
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
    ProgramRun run({"-s"}, LoopbackSettings(proxy.Port(), ProxiedUrl(origin.Port())));
    ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
    EXPECT_EQ(run.Process().ExitCode(), kExitNotSet) << run.Transcript();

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
