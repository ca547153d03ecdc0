// The real program against peers that misbehave: floods, a one-byte drip,
// binary and NUL bytes, times that are no times, connections closed early or
// reset, directly and through real proxies. Whatever the peer sends, the
// program must not crash or trip a sanitizer, must stay near its idle
// memory, must end by the unattended rules, and must never ask for a clock
// change other than a step of 3 to 59 seconds (to the middle of a second).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "peakmemory.h"
#include "proxies.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

// Bytes a page should never hold: every byte from 0x01 to 0xFF (line ends,
// controls, 0x80..0xFF), then sequences that are not UTF-8 (a lone
// continuation byte, a cut sequence, an overlong form, a surrogate). No NUL.
std::string BinaryBytes() {
    std::string bytes;
    for (int b = 1; b < 256; ++b) {
        bytes += static_cast<char>(b);
    }
    return bytes + "\x80\xc3\x28\xe2\x82\xc0\xaf\xed\xa0\x80\xf8\x88\x80\x80\x80\xff\xfe";
}

// HH:MM:SS moved by `seconds` on the 24-hour dial.
std::string MovedBy(const std::string& hms, int seconds) {
    const int day = 86400;
    const int at = std::stoi(hms.substr(0, 2)) * 3600 + std::stoi(hms.substr(3, 2)) * 60 +
                   std::stoi(hms.substr(6, 2));
    const int moved = ((at + seconds) % day + day) % day;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", moved / 3600, moved / 60 % 60, moved % 60);
    return text;
}

// A value that a server's thread sets and the test reads.
template <typename T>
class Shared {
public:
    void Set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T Get() {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    T value_{};
};

// Whatever the peer sent: every clock call is a step of the wall clock by
// 3..59 seconds either way, to the middle of the page's second.
void ExpectOnlyLawfulSteps(const std::vector<ClockCall>& calls) {
    for (const ClockCall& call : calls) {
        EXPECT_EQ(call.name, "clock_adjtime");
        EXPECT_EQ(call.clock, 0) << "CLOCK_REALTIME";
        bool lawful = false;
        for (long long step = 3; step <= 59; ++step) {
            lawful = lawful || ShimSawStep(call, step) || ShimSawStep(call, -step);
        }
        EXPECT_TRUE(lawful) << "a step of " << call.offsetUs.value_or(0) << " us";
    }
}

// The program ended by itself, with the exit status `status` (unless the
// caller checks it) and no sanitizer report, and asked for no unlawful clock
// change.
void ExpectCleanEnd(ProgramRun& run, std::optional<int> status) {
    if (status) {
        EXPECT_EQ(run.Process().ExitCode(), *status) << run.Transcript();
    }
    EXPECT_THAT(run.Process().ErrorText(), Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(run.Process().ErrorText(), Not(HasSubstr("runtime error")));
    ExpectOnlyLawfulSteps(run.ClockCalls());
}

// The lines of a fetch whose page, sent 30 s ahead at `time`, is read in full.
std::vector<Matcher<std::string>> SteppedBy30(const PageTime& time) {
    return {kShown,
            kConnected,
            kDisconnected,
            MatchesRegex(kElapsed),
            "Server " + time.shown,
            "Local  " + time.local,
            "30 秒のずれがあります",
            StartsWith(kRefused),
            kEnding};
}

// Where a row's fetch goes: straight to the origin, or through a real proxy.
enum class Via { Direct, Squid, Tinyproxy };

// The proxies installed here, with their names, for rows that go through
// each of them.
std::vector<std::pair<Via, std::string>> InstalledProxies() {
    std::vector<std::pair<Via, std::string>> installed;
    if (!Proxy::Program(Proxy::Kind::Squid).empty()) {
        installed.emplace_back(Via::Squid, "squid");
    }
    if (!Proxy::Program(Proxy::Kind::Tinyproxy).empty()) {
        installed.emplace_back(Via::Tinyproxy, "tinyproxy");
    }
    return installed;
}

// The proxy that a row's fetch goes through, started here (none for a direct
// fetch), and the settings that send the program to the origin by it.
class Route {
public:
    explicit Route(Via via) {
        if (via != Via::Direct) {
            proxy_.emplace(via == Via::Squid ? Proxy::Kind::Squid : Proxy::Kind::Tinyproxy);
        }
    }
    // False (with Problem() telling why) when the proxy did not come up.
    bool Up() const { return !proxy_ || proxy_->Up(); }
    std::string Problem() const { return proxy_ ? proxy_->Problem() : std::string(); }
    std::string Settings(std::uint16_t origin) const {
        return proxy_ ? LoopbackSettings(proxy_->Port(), ProxiedUrl(origin))
                      : LoopbackSettings(origin);
    }

private:
    std::optional<Proxy> proxy_;
};

class Hostile : public ProgramTest {};

TEST_F(Hostile, FloodsKeepTheReplysHeadStayNearIdleMemoryAndEndByTheRules) {
    enum class Flood { None, TenMegabytes, Endless };
    struct Row {
        std::string name;
        Flood flood;
        Via via;
    };
    std::vector<Row> rows = {
        {"idle: one plain page", Flood::None, Via::Direct},
        {"10 MB, then close", Flood::TenMegabytes, Via::Direct},
        {"endless flood", Flood::Endless, Via::Direct},
    };
    for (const auto& [via, proxy] : InstalledProxies()) {
        rows.push_back({"10 MB through " + proxy, Flood::TenMegabytes, via});
    }
    std::mutex mutex;
    std::map<std::string, long> peakKb;

    ForAllAtOnce(rows, [&](const Row& row) {
        Shared<PageTime> sentTime;
        // The head holds the keyword with a time 30 s ahead; every block of
        // the flood holds it again 40 s ahead, which only a reader that lost
        // the head, or kept the tail, would act on.
        ScriptedServer origin([&](ScriptedServer::Peer& peer) {
            const PageTime time = PageTimeOfDay(30);
            sentTime.Set(time);
            if (!peer.Send(kHeader + "<script>var t = Date.parse(\"" + time.shown +
                           "\");</script>\n")) {
                return;
            }
            std::string block;
            while (block.size() < 65536) {
                block += "<p>Date.parse(\"" + MovedBy(time.shown, 10) + "\") filler filler</p>\n";
            }
            const std::size_t total = 10U << 20;
            for (std::size_t sent = 0; row.flood == Flood::Endless || sent < total;
                 sent += block.size()) {
                if (row.flood == Flood::None || !peer.Send(block)) {
                    return;
                }
            }
        });
        const Route route(row.via);
        ASSERT_TRUE(route.Up()) << route.Problem();
        ProgramRun run({"-s"}, route.Settings(origin.Port()));
        PeakMemory peak(run.Process());
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        {
            std::lock_guard lock(mutex);
            peakKb[row.name] = peak.Kb();
        }
        ExpectCleanEnd(run, kExitNotSet);
        EXPECT_THAT(run.Texts(), ElementsAreArray(SteppedBy30(sentTime.Get()))) << run.Transcript();
        ExpectOneStep(run.ClockCalls(), 30);

        const auto shown = run.LineTime(kShown);
        const auto disconnected = run.LineTime(kDisconnected);
        ASSERT_TRUE(shown && disconnected) << run.Transcript();
        const auto visits = origin.Visits();
        ASSERT_EQ(visits.size(), 1U) << run.Transcript();
        std::printf("%s: the server sent %zu bytes\n", row.name.c_str(), visits[0].sent);
        if (row.flood == Flood::Endless) {
            // The fetch starts at the first tick; the watchdog closes at the
            // eleventh even while data keeps coming.
            ExpectSeconds(SecondsBetween(*shown, *disconnected), 10.8, 12.5,
                          "window shown to the watchdog's close");
        } else {
            ASSERT_TRUE(visits[0].ended);
            EXPECT_GE(visits[0].sent, row.flood == Flood::None ? 1U : 10U << 20);
            ExpectSeconds(SecondsBetween(*visits[0].ended, *disconnected), -0.1,
                          row.via == Via::Direct ? 2.0 : 3.0, "server's close to disconnect");
        }
        ExpectSeconds(SecondsBetween(*disconnected, run.Process().EndedAt()), 4.9, 7.0,
                      "disconnect to exit");
    });

    const long idle = peakKb[rows[0].name];
    ASSERT_GT(idle, 0);
    for (const auto& [name, kb] : peakKb) {
        std::printf("peak resident memory, %s: %ld kB (idle %ld kB, %+ld kB)\n", name.c_str(), kb,
                    idle, kb - idle);
        // Keeping the whole 10 MB reply would cost at least 10 MB more.
        EXPECT_LT(kb, idle + 6 * 1024) << name;
    }
}

TEST_F(Hostile, BinaryAndNulBytesAroundTheKeywordAreReadAsTextUpToEachPiecesFirstNul) {
    enum class Shape {
        NulThenKeyword,       // one piece: the keyword after a NUL is lost
        KeywordThenNul,       // one piece: the keyword and time before a NUL count
        NulPieceThenKeyword,  // a piece cut at its NUL, then a piece with the time
    };
    struct Row {
        std::string name;
        Shape shape;
        Via via;
    };
    std::vector<Row> rows = {
        {"NUL, then the keyword", Shape::NulThenKeyword, Via::Direct},
        {"keyword and time amid binary bytes, then NUL", Shape::KeywordThenNul, Via::Direct},
        {"a piece cut at its NUL, then a piece with the keyword", Shape::NulPieceThenKeyword,
         Via::Direct},
    };
    for (const auto& [via, proxy] : InstalledProxies()) {
        rows.push_back({"binary bytes through " + proxy, Shape::KeywordThenNul, via});
    }
    const std::string nul(1, '\0');
    const std::string binary = BinaryBytes();

    ForAllAtOnce(rows, [&](const Row& row) {
        Shared<PageTime> sentTime;
        std::atomic<bool> taken = true;
        ScriptedServer origin([&](ScriptedServer::Peer& peer) {
            const PageTime time = PageTimeOfDay(30);
            sentTime.Set(time);
            // The time 30 s ahead is the one to read; 40 s ahead is wrong.
            const std::string right = "Date.parse(\xff\xfe" + time.shown + "\xc3\x28);";
            const std::string wrong = "Date.parse(" + MovedBy(time.shown, 10) + ");";
            // A piece of a few hundred bytes sent at once arrives as one read
            // on loopback.
            switch (row.shape) {
                case Shape::NulThenKeyword:
                    peer.Send(kHeader + binary + nul + right + binary);
                    break;
                case Shape::KeywordThenNul:
                    peer.Send(kHeader + binary + right + binary + nul + wrong + binary);
                    break;
                case Shape::NulPieceThenKeyword:
                    peer.Send(kHeader + binary + nul + wrong);
                    taken = peer.WaitUntilTaken(10s);
                    peer.Send(binary + right + nul + wrong);
                    break;
            }
        });
        const Route route(row.via);
        ASSERT_TRUE(route.Up()) << route.Problem();
        ProgramRun run({"-s"}, route.Settings(origin.Port()));
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        ExpectCleanEnd(run, row.shape == Shape::NulThenKeyword ? kExitNoTime : kExitNotSet);
        ASSERT_TRUE(taken) << "the first piece was not read";
        if (row.shape == Shape::NulThenKeyword) {
            EXPECT_THAT(run.Texts(), ElementsAre(kShown, kConnected, kDisconnected,
                                                 MatchesRegex(kElapsed), kEnding))
                << run.Transcript();
            EXPECT_TRUE(run.ClockCalls().empty());
        } else {
            EXPECT_THAT(run.Texts(), ElementsAreArray(SteppedBy30(sentTime.Get())))
                << run.Transcript();
            ExpectOneStep(run.ClockCalls(), 30);
        }
        const auto disconnected = run.LineTime(kDisconnected);
        ASSERT_TRUE(disconnected) << run.Transcript();
        ExpectSeconds(SecondsBetween(*disconnected, run.Process().EndedAt()), 4.9, 7.0,
                      "disconnect to exit");
    });
}

// What the clock rule makes of hours, minutes and seconds read from the page
// against the local time "HH:MM:SS" the program logged: the gap, brought into
// half a day either way when the reading is a real time of day.
long long RuleGap(long long h, long long m, long long s, const std::string& local) {
    const long long server = h * 3600 + m * 60 + s;
    const long long here = std::stoll(local.substr(0, 2)) * 3600 +
                           std::stoll(local.substr(3, 2)) * 60 + std::stoll(local.substr(6, 2));
    long long gap = server - here;
    if (h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59) {
        if (gap < -43200) {
            gap += 86400;
        } else if (gap >= 43200) {
            gap -= 86400;
        }
    }
    return gap;
}

TEST_F(Hostile, TimesThatAreNoTimesAreReadAsTheRulesSayAndNeverMoveTheClockOutsideThem) {
    struct Row {
        std::string name;
        std::optional<std::string> keyword;  // the setting, when not the default
        std::string reply;
        // What follows "Server ", and the numbers read; none when the reply
        // gives no time at all.
        std::optional<std::string> server;
        long long h, m, s;
    };
    const std::vector<Row> rows = {
        {"99:99:99", {}, kHeader + "var t = Date.parse(\"99:99:99\");\n", "99:99:99", 99, 99, 99},
        {"-1:-2:-3", {}, kHeader + "var t = Date.parse(\"-1:-2:-3\");\n", "-1:-2:-3", -1, -2, -3},
        {"12:3", {}, kHeader + "var t = Date.parse(\"12:3\"); x\n", "12:3\"); ", 12, 3, 0},
        {"keyword as the reply's last bytes", {}, kHeader + "Date.parse", {}, 0, 0, 0},
        {"empty keyword, colon as the first byte", "", "::::::::\r\n", "::::::", 0, 0, 0},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        ScriptedServer server([&](ScriptedServer::Peer& peer) { peer.Send(row.reply); });
        ProgramRun run({"-s"}, LoopbackSettings(server.Port(), kUrl, "0", row.keyword));
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        ExpectCleanEnd(run, std::nullopt);
        const std::vector<std::string> texts = run.Texts();
        if (!row.server) {
            EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
            EXPECT_THAT(texts, ElementsAre(kShown, kConnected, kDisconnected,
                                           MatchesRegex(kElapsed), kEnding))
                << run.Transcript();
            EXPECT_TRUE(run.ClockCalls().empty());
            return;
        }
        ASSERT_GE(texts.size(), 6U) << run.Transcript();
        ASSERT_THAT(texts[5], MatchesRegex("Local  [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"));
        const long long gap = RuleGap(row.h, row.m, row.s, texts[5].substr(7));
        std::vector<Matcher<std::string>> expected = {
            kShown,  kConnected, kDisconnected, MatchesRegex(kElapsed), "Server " + *row.server,
            texts[5]};
        if (gap != 0) {
            expected.push_back(std::to_string(gap) + " 秒のずれがあります");
        }
        const long long size = gap < 0 ? -gap : gap;
        expected.push_back(size >= 60  ? Matcher<std::string>(kOverAMinute)
                           : size >= 3 ? StartsWith(kRefused)
                                       : Matcher<std::string>(kWithinTwo));
        expected.push_back(kEnding);
        EXPECT_THAT(texts, ElementsAreArray(expected)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), size >= 60  ? kExitGapRefused
                                            : size >= 3 ? kExitNotSet
                                                        : kExitSet)
            << run.Transcript();
        if (size >= 3 && size <= 59) {
            // Only for a local time within a minute of the reading (12:3 read
            // near 12:03): the rule then steps.
            ExpectOneStep(run.ClockCalls(), gap);
        } else {
            EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        }
    });
}

TEST_F(Hostile, ConnectionsThatCloseEarlyResetOrDripEndByTheUnattendedRules) {
    enum class Behaviour { ClosesAtOnce, ResetsMidReply, DripsOneBytePerSecond };
    struct Row {
        std::string name;
        Behaviour peer;
    };
    const std::vector<Row> rows = {
        {"closes before sending", Behaviour::ClosesAtOnce},
        {"resets mid-reply", Behaviour::ResetsMidReply},
        {"drips one byte a second", Behaviour::DripsOneBytePerSecond},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        std::atomic<bool> taken = true;
        ScriptedServer server([&](ScriptedServer::Peer& peer) {
            // A page the program would step the clock by if it ever read it
            // as a whole reply.
            const std::string page =
                kHeader + "var t = Date.parse(\"" + PageTimeOfDay(30).shown + "\");\n";
            switch (row.peer) {
                case Behaviour::ClosesAtOnce:
                    break;
                case Behaviour::ResetsMidReply:
                    peer.Send(page);
                    taken = peer.WaitUntilTaken(10s);
                    peer.Reset();
                    break;
                case Behaviour::DripsOneBytePerSecond:
                    for (const char byte : page) {
                        if (!peer.Send(std::string(1, byte)) || !peer.Pause(1s)) {
                            break;
                        }
                    }
                    break;
            }
        });
        ProgramRun run({"-s"}, LoopbackSettings(server.Port()));
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        ExpectCleanEnd(run, kExitNoTime);
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        const auto shown = run.LineTime(kShown);
        ASSERT_TRUE(shown) << run.Transcript();
        const auto visits = server.Visits();
        ASSERT_EQ(visits.size(), 1U) << run.Transcript();

        if (row.peer == Behaviour::ResetsMidReply) {
            // No disconnect event after a reset: the socket reads inactive,
            // so the watchdog's tick only ends the program.
            ASSERT_TRUE(taken) << "the page was not read before the reset";
            EXPECT_TRUE(visits[0].reset);
            EXPECT_THAT(run.Texts(), ElementsAre(kShown, kConnected)) << run.Transcript();
            EXPECT_THAT(run.Process().ErrorText(), HasSubstr("非同期ソケットエラー "));
            ExpectSeconds(SecondsBetween(*shown, run.Process().EndedAt()), 10.8, 12.5,
                          "window shown to exit");
            return;
        }
        EXPECT_THAT(run.Texts(),
                    ElementsAre(kShown, kConnected, kDisconnected, MatchesRegex(kElapsed), kEnding))
            << run.Transcript();
        const auto disconnected = run.LineTime(kDisconnected);
        ASSERT_TRUE(disconnected) << run.Transcript();
        ExpectSeconds(SecondsBetween(*disconnected, run.Process().EndedAt()), 4.9, 7.0,
                      "disconnect to exit");
        if (row.peer == Behaviour::ClosesAtOnce) {
            ASSERT_TRUE(visits[0].ended);
            ExpectSeconds(SecondsBetween(*visits[0].ended, *disconnected), -0.1, 1.0,
                          "server's close to disconnect");
        } else {
            // The watchdog closes at the eleventh tick after the window was
            // shown, ten seconds into the fetch.
            ExpectSeconds(SecondsBetween(*shown, *disconnected), 10.8, 12.5,
                          "window shown to the watchdog's close");
            ASSERT_GE(run.Texts().size(), 4U);
            const std::string elapsed = run.Texts()[3];
            const long ms = std::stol(elapsed.substr(elapsed.find(' ') + 1));
            EXPECT_GE(ms, 9000) << elapsed;
            EXPECT_LE(ms, 11000) << elapsed;
        }
    });
}

}  // namespace
}  // namespace e2e
