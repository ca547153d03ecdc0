// The clock adjustment with source=date: the server's instant from the Date
// header against the local instant at which it arrived, under the same rules
// and with the same log lines as the time page.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fetch/adjustclock.h"
#include "platform/exception.h"
#include "support/adjustinprocess.h"
#include "support/fakeclock.h"
#include "support/timezone.h"

namespace adjust {
namespace {

const char* const kOk = "時刻を合わせました";
const char* const kWithin2 = "２秒以内の誤差なので自動調整しません";
const char* const kMinute = "１分以上違うので自動調整しません";

// 2026-03-14 03:25:00 UTC, 12:25:00 in Tokyo.
constexpr std::int64_t kArrival = 1'773'458'700;

// The IMF-fixdate of an instant, built by hand so that the test does not lean
// on the C library's names or the process's locale.
std::string ImfDate(std::int64_t seconds) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                  utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

std::string Reply(const std::string& dateValue, const std::string& more = "") {
    return "HTTP/1.1 200 OK\r\nServer: origin\r\nDate: " + dateValue + "\r\n" + more +
           "Content-Length: 2\r\n\r\nok";
}

class DateClockTest : public ::testing::Test {
protected:
    // Server and Local lines show local times of day; Tokyo shows that they
    // are converted, not the UTC of the header.
    test::ScopedTimeZone tokyo{"Asia/Tokyo"};
    test::FakeClock clock;
    MemoryRunLog log;
    FetchState state;

    // A reply whose first data arrived at `arrival`; the clock reads 40 s
    // later, as after a peer that held the connection open.
    void Prepare(const std::string& reply, std::int64_t arrival = kArrival) {
        ASSERT_LT(reply.size(), kReplyBufferSize);
        clock = test::FakeClock{};
        clock.wallSeconds = arrival + 40;
        log.Clear();
        state.Source = TimeSource::Date;
        state.TimeKeyword = "Date.parse";
        state.RequestTick = clock.tick - 250;
        state.ReplyBuffer.fill('\0');
        std::memcpy(state.ReplyBuffer.data(), reply.data(), reply.size());
        // One read brought it all; its time of day is the page's business.
        state.Arrivals.Clear();
        state.Arrivals.Record(0, reply.size(), clock.tick, arrival, "xx:xx:xx");
    }

    std::vector<std::string> Lines(std::vector<std::string> after) {
        after.insert(after.begin(), "取得に 250 ミリ秒かかりました");
        return after;
    }
};

TEST_F(DateClockTest, DecidesByTheSameRulesOnFullInstants) {
    struct Row {
        const char* name;
        std::string date;
        std::string correction;
        std::int64_t arrival;
        std::vector<std::string> lines;  // after the elapsed line
        std::optional<long long> step;
    };
    const std::int64_t beforeMidnight = 1'773'500'399;  // 23:59:59 in Tokyo
    const Row rows[] = {
        {"equal",
         ImfDate(kArrival),
         "0",
         kArrival,
         {"Server 12:25:00", "Local  12:25:00", kWithin2},
         std::nullopt},
        {"server +2",
         ImfDate(kArrival + 2),
         "0",
         kArrival,
         {"Server 12:25:02", "Local  12:25:00", "2 秒のずれがあります", kWithin2},
         std::nullopt},
        {"server -2",
         ImfDate(kArrival - 2),
         "0",
         kArrival,
         {"Server 12:24:58", "Local  12:25:00", "-2 秒のずれがあります", kWithin2},
         std::nullopt},
        {"server +3",
         ImfDate(kArrival + 3),
         "0",
         kArrival,
         {"Server 12:25:03", "Local  12:25:00", "3 秒のずれがあります", kOk},
         3},
        {"server -3",
         ImfDate(kArrival - 3),
         "0",
         kArrival,
         {"Server 12:24:57", "Local  12:25:00", "-3 秒のずれがあります", kOk},
         -3},
        {"server +59",
         ImfDate(kArrival + 59),
         "0",
         kArrival,
         {"Server 12:25:59", "Local  12:25:00", "59 秒のずれがあります", kOk},
         59},
        {"server -59",
         ImfDate(kArrival - 59),
         "0",
         kArrival,
         {"Server 12:24:01", "Local  12:25:00", "-59 秒のずれがあります", kOk},
         -59},
        {"server +60",
         ImfDate(kArrival + 60),
         "0",
         kArrival,
         {"Server 12:26:00", "Local  12:25:00", "60 秒のずれがあります", kMinute},
         std::nullopt},
        {"server -60",
         ImfDate(kArrival - 60),
         "0",
         kArrival,
         {"Server 12:24:00", "Local  12:25:00", "-60 秒のずれがあります", kMinute},
         std::nullopt},
        {"correction 5, equal clocks",
         ImfDate(kArrival),
         "5",
         kArrival,
         {"Server 12:25:00", "Local  12:25:00", "5 秒のずれがあります", kOk},
         5},
        {"correction -4 against a server 2 ahead",
         ImfDate(kArrival + 2),
         "-4",
         kArrival,
         {"Server 12:25:02", "Local  12:25:00", "-2 秒のずれがあります", kWithin2},
         std::nullopt},
        {"obsolete asctime form",
         "Sat Mar 14 03:25:05 2026",
         "0",
         kArrival,
         {"Server 12:25:05", "Local  12:25:00", "5 秒のずれがあります", kOk},
         5},
        // Its two-digit year is read against the present instant (2026 by
        // the clock), not against the epoch's 1970, which would make it 1926.
        {"obsolete RFC 850 form",
         "Saturday, 14-Mar-26 03:25:07 GMT",
         "0",
         kArrival,
         {"Server 12:25:07", "Local  12:25:00", "7 秒のずれがあります", kOk},
         7},
        // Across local midnight the instants still lie 3 s apart.
        {"across midnight",
         ImfDate(beforeMidnight + 3),
         "0",
         beforeMidnight,
         {"Server 00:00:02", "Local  23:59:59", "3 秒のずれがあります", kOk},
         3},
        // The right time of day on the wrong day is a day off.
        {"a day ahead",
         ImfDate(kArrival + 86400),
         "0",
         kArrival,
         {"Server 12:25:00", "Local  12:25:00", "86400 秒のずれがあります", kMinute},
         std::nullopt},
        {"year 9999",
         "Fri, 31 Dec 9999 23:59:59 GMT",
         "2147483647",
         kArrival,
         {"Server 08:59:59", "Local  12:25:00", "253776325746 秒のずれがあります", kMinute},
         std::nullopt},
        {"year 0",
         "Sat, 01 Jan 0000 00:00:00 GMT",
         "-2147483648",
         kArrival,
         {"Server 09:18:59", "Local  12:25:00", "-66088161548 秒のずれがあります", kMinute},
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Prepare(Reply(row.date), row.arrival);
        const std::int64_t now = clock.wallSeconds;
        AdjustClockInProcess(state, row.correction, clock, log);
        EXPECT_EQ(log.Lines(), Lines(row.lines));
        if (row.step) {
            // The gap is applied to the clock as it reads now.
            EXPECT_EQ(clock.setCalls, std::vector<std::int64_t>{now + *row.step});
        } else {
            EXPECT_TRUE(clock.setCalls.empty());
        }
    }
}

// A local clock at the end of its range: the difference saturates at the
// true gap's side, and the correction cannot pull it back from there.
TEST_F(DateClockTest, TheGapSaturatesOnceAtTheTrueGapsSide) {
    const std::string reply = Reply("Sat, 01 Jan 0000 00:00:00 GMT");
    Prepare(reply);
    state.Arrivals.Clear();
    state.Arrivals.Record(0, reply.size(), clock.tick, std::numeric_limits<std::int64_t>::max(),
                          "xx:xx:xx");
    AdjustClockInProcess(state, "2147483647", clock, log);
    // The local line is the instant's time of day in UTC: no calendar year
    // holds it.
    EXPECT_EQ(log.Lines(), Lines({"Server 09:18:59", "Local  15:30:07",
                                  std::to_string(std::numeric_limits<std::int64_t>::min()) +
                                      " 秒のずれがあります",
                                  kMinute}));
    EXPECT_TRUE(clock.setCalls.empty());
}

TEST_F(DateClockTest, WritesOnlyTheElapsedLineWithoutAUsableDate) {
    const std::string fresh = ImfDate(kArrival + 10);
    struct Row {
        const char* name;
        std::string reply;
    };
    const Row rows[] = {
        {"no Date field", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nok"},
        {"a time page without a Date field",
         "HTTP/1.0 200 OK\r\n\r\n<script>new Date(Date.parse(\"12:25:10\"))</script>"},
        {"Date only in the body", "HTTP/1.0 200 OK\r\n\r\nDate: " + fresh + "\r\n"},
        {"no header block", "Date: " + fresh + "\r\n\r\nok"},
        {"unparsable", Reply("tomorrow")},
        {"two that differ", Reply(fresh, "Date: " + ImfDate(kArrival + 20) + "\r\n")},
        {"a cached copy", Reply(fresh, "Age: 3\r\n")},
        {"empty reply", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Prepare(row.reply);
        AdjustClockInProcess(state, "0", clock, log);
        EXPECT_EQ(log.Lines(), Lines({}));
        EXPECT_TRUE(clock.setCalls.empty());
    }
}

TEST_F(DateClockTest, AReplyIsReadOnce) {
    // A later disconnect without a new reply (a connection that failed)
    // finds the old reply gone, and the clock is not stepped twice.
    Prepare(Reply(ImfDate(kArrival + 6)));
    AdjustClockInProcess(state, "0", clock, log);
    ASSERT_EQ(clock.setCalls.size(), 1U);
    log.Clear();
    AdjustClockInProcess(state, "0", clock, log);
    EXPECT_EQ(log.Lines(), Lines({}));
    EXPECT_EQ(clock.setCalls.size(), 1U);
}

TEST_F(DateClockTest, ComparesWithTheArrivalThatHeldTheDateField) {
    // The status line came at once, the rest 5 s later: the Date field's own
    // arrival counts, not the reply's first data.
    const std::string reply = Reply(ImfDate(kArrival + 5 + 3));
    Prepare(reply);
    const std::size_t split = reply.find("Server:") + 3;  // a line before the Date field
    state.Arrivals.Clear();
    state.Arrivals.Record(0, split, clock.tick, kArrival, "12:25:00");
    state.Arrivals.Record(split, reply.size(), clock.tick, kArrival + 5, "12:25:05");
    AdjustClockInProcess(state, "0", clock, log);
    EXPECT_EQ(log.Lines(),
              Lines({"Server 12:25:08", "Local  12:25:05", "3 秒のずれがあります", kOk}));
}

TEST_F(DateClockTest, ComparesWithTheClockWhenNoArrivalWasRecorded) {
    Prepare(Reply(ImfDate(kArrival + 40 + 4)));
    state.Arrivals.Clear();
    AdjustClockInProcess(state, "0", clock, log);
    EXPECT_EQ(log.Lines(),
              Lines({"Server 12:25:44", "Local  12:25:40", "4 秒のずれがあります", kOk}));
}

TEST_F(DateClockTest, ABadCorrectionStopsAfterTheLocalLine) {
    Prepare(Reply(ImfDate(kArrival + 6)));
    EXPECT_THROW(AdjustClockInProcess(state, "abc", clock, log), EConvertError);
    EXPECT_EQ(log.Lines(), Lines({"Server 12:25:06", "Local  12:25:00"}));
    EXPECT_TRUE(clock.setCalls.empty());
}

TEST_F(DateClockTest, ThePageSourceIgnoresTheDateHeader) {
    const std::string reply =
        Reply(ImfDate(kArrival + 30)) + "<script>new Date(Date.parse(\"Sat Mar 14 12:34:56\"))";
    Prepare(reply);
    state.Source = TimeSource::Page;
    state.Arrivals.Clear();
    state.Arrivals.Record(0, reply.size(), clock.tick, kArrival, "12:34:50");
    AdjustClockInProcess(state, "0", clock, log);
    EXPECT_EQ(log.Lines(),
              Lines({"Server 12:34:56", "Local  12:34:50", "6 秒のずれがあります", kOk}));
    EXPECT_EQ(FetchState{}.Source, TimeSource::Page);
}

// The Date path decides by the same rule as the page: a header that came
// more than a second after the request steps only when the request's end
// agrees, by the smaller step, to the middle of the server's second.
TEST_F(DateClockTest, AHeaderThatCameLateStepsOnlyWhenTheRequestAgrees) {
    struct Row {
        const char* name;
        std::int64_t server;   // the Date's instant
        std::uint32_t tookMs;  // from the request to the header's arrival
        std::vector<std::string> lines;
        std::optional<std::int64_t> offsetMicros;
    };
    const Row rows[] = {
        {"6 s, exact at the request",
         kArrival - 6,
         6000,
         {"Server 12:24:54", "Local  12:25:00", "-6 秒のずれがあります",
          "応答に 6 秒かかり、ずれを確かめられないので自動調整しません"},
         std::nullopt},
        {"6 s, 30 ahead at the request",
         kArrival + 24,
         6000,
         {"Server 12:25:24", "Local  12:25:00", "24 秒のずれがあります", kOk},
         24'500'000 - 400'000},
        {"0.3 s, 3 behind",
         kArrival - 3,
         300,
         {"Server 12:24:57", "Local  12:25:00", "-3 秒のずれがあります", kOk},
         -2'500'000 - 400'000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string reply = Reply(ImfDate(row.server));
        Prepare(reply);
        state.RequestTick = clock.tick - row.tookMs;
        state.Arrivals.Clear();
        state.Arrivals.Record(0, reply.size(), clock.tick, kArrival, "xx:xx:xx", 400'000);
        AdjustClockInProcess(state, "0", clock, log);
        std::vector<std::string> lines = row.lines;
        lines.insert(lines.begin(), "取得に " + std::to_string(row.tookMs) + " ミリ秒かかりました");
        EXPECT_EQ(log.Lines(), lines);
        EXPECT_EQ(clock.stepCalls, row.offsetMicros ? std::vector<std::int64_t>{*row.offsetMicros}
                                                    : std::vector<std::int64_t>{});
    }
}

// Over TLS a close without close_notify may be a cut: the Date counts only
// when its header block ended with the empty line.
TEST_F(DateClockTest, AReplyThatMayBeCutCountsOnlyWithItsHeaderBlockEnded) {
    const std::string date = "Date: " + ImfDate(kArrival + 6) + "\r\n";
    struct Row {
        const char* name;
        std::string reply;
        bool mayBeCut;
        std::vector<std::string> lines;  // after the elapsed line
    };
    const Row rows[] = {
        {"cut inside the Date field",
         "HTTP/1.0 200 OK\r\nDate: Sat, 14 Mar 2026 03:25:0",
         true,
         {"応答が途中で切れているので自動調整しません"}},
        {"cut before the empty line",
         "HTTP/1.0 200 OK\r\n" + date,
         true,
         {"応答が途中で切れているので自動調整しません"}},
        {"cut in the body",
         "HTTP/1.0 200 OK\r\n" + date + "\r\n<p>he",
         true,
         {"Server 12:25:06", "Local  12:25:00", "6 秒のずれがあります", kOk}},
        {"plain, no block: no usable date", "HTTP/1.0 200 OK\r\n" + date, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Prepare(row.reply);
        state.ReplyMayBeCut = row.mayBeCut;
        AdjustClockInProcess(state, "0", clock, log);
        EXPECT_EQ(log.Lines(), Lines(row.lines));
        EXPECT_EQ(clock.stepCalls.size(), row.lines.size() == 4 ? 1U : 0U);
        EXPECT_EQ(state.ReplyBuffer[0], '\0') << "read once";
    }
}

}  // namespace
}  // namespace adjust
