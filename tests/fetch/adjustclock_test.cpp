/*
 * Checks how the time in a fetched HTTP reply becomes a clock step or a refusal, with a fake clock
 * in place of the system's. Most cases load a reply and a local time into a shared fixture, call
 * AdjustClockInProcess, then compare the log lines and the steps the fake clock recorded. One test
 * calls AdjustClock directly with a fake stepper, to see the request handed over and the way its
 * outcome line comes back. The call cuts the reply buffer in place and the clock, log and arrivals
 * outlive a loop pass, so table loops set up what they depend on before each call. A last test,
 * outside the fixture, covers how two readings of the local clock are reconciled into one arrival.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fetch/adjustclock.h"
#include "platform/convert.h"
#include "platform/exception.h"
#include "support/adjustinprocess.h"
#include "support/fakeclock.h"
#include "support/fakeways.h"
#include "support/timezone.h"

namespace adjust {
namespace {

// One reply met by one local time. The last three fields have defaults, so a row names them only
// when it departs from a zero correction, the usual keyword or a comparison with the clock as it
// reads during the call.
struct Row {
    const char* name;
    std::string reply;
    // The fake clock's time of day when the adjustment runs. It is also the time on the Local
    // line, unless firstDataTime gives an earlier arrival.
    int localH, localM, localS;
    std::vector<std::string> lines;  // after the elapsed line
    // Whole seconds relative to the clock before the run. An empty value means that no attempt to
    // set the clock may be made at all, not a step of 0.
    std::optional<long long> step;   // clock step asked for, if any
    // Kept as text because parsing it is part of what is tested: "$10" is hexadecimal and adds 16
    // seconds.
    std::string correction = "0";
    std::string keyword = "Date.parse";
    // When not empty: the whole reply came in one read at this local time.
    std::string firstDataTime = "";
};

// The closing lines of the three outcomes: a step was made, the gap is at most 2 seconds either
// way, or it is 60 seconds or more either way.
const char* const kOk = "時刻を合わせました";
const char* const kWithin2 = "２秒以内の誤差なので自動調整しません";
const char* const kMinute = "１分以上違うので自動調整しません";

// Puts the time well inside the 40 bytes searched from the keyword's start: "Date.parse" and the
// 13 bytes after it place the hours at offset 23, the first colon at 25 and the last digit at 30.
// Text follows the time, so the reply never ends inside it.
std::string Page(const std::string& time) {
    return "HTTP/1.0 200 OK\r\n\r\n<script>var t = new Date(Date.parse(\"Tue Dec 15 " + time +
           " 2026\"));</script>";
}

// GoogleTest builds a new fixture for each test, so state carries over only between the calls made
// inside one test.
class AdjustClockTest : public ::testing::Test {
protected:
    test::FakeClock clock;
    MemoryRunLog log;
    FetchState state;

    // Loads a reply as NUL-terminated text. It has to be called again before a reply is read a
    // second time, because a successful reading cuts the buffer at the time's first colon.
    void SetReply(const std::string& reply) {
        // Strictly less, so that at least one zero byte remains as the terminator. A failed
        // assertion leaves only this helper, not the test that called it.
        ASSERT_LT(reply.size(), kReplyBufferSize);
        // Clearing first keeps the tail of a longer earlier reply from showing up behind a shorter
        // one.
        state.ReplyBuffer.fill('\0');
        std::memcpy(state.ReplyBuffer.data(), reply.data(), reply.size());
    }

    // Plays one row from a fresh clock and an empty log, so rows do not depend on their order. It
    // expects the elapsed line first, then exactly the row's lines, then either one clock change
    // or none.
    void Run(const Row& row) {
        SCOPED_TRACE(row.name);
        clock = test::FakeClock{};
        log.Clear();
        clock.SetTimeOfDay(row.localH, row.localM, row.localS);
        // Read before the call, so that the expected time is measured from the clock as it stood
        // before any step.
        const std::int64_t before = clock.wallSeconds;
        // Fixes the elapsed line at 250 ms for each row, which is also below the one second past
        // which the request's end of the fetch is weighed too.
        state.RequestTick = clock.tick - 250;
        state.TimeKeyword = row.keyword;
        SetReply(row.reply);
        // An arrival left from an earlier row would supply the local time for this reply. With
        // none recorded, the gap is taken against the clock's present reading.
        state.Arrivals.Clear();
        if (!row.firstDataTime.empty()) {
            state.Arrivals.Record(0, row.reply.size(), clock.tick, 0, row.firstDataTime);
        }

        AdjustClockInProcess(state, row.correction, clock, log);

        std::vector<std::string> expected{"取得に 250 ミリ秒かかりました"};
        expected.insert(expected.end(), row.lines.begin(), row.lines.end());
        EXPECT_EQ(log.Lines(), expected);
        if (row.step) {
            // Asserted before the element is read, since indexing an empty vector is undefined.
            ASSERT_EQ(clock.setCalls.size(), 1U);
            // The recorded calls hold absolute seconds, not offsets: a row with step -3 expects
            // the starting second minus 3.
            EXPECT_EQ(clock.setCalls[0], before + *row.step);
        } else {
            EXPECT_TRUE(clock.setCalls.empty());
        }
    }
};

// The gap is server minus local plus correction. Up to 2 seconds either way nothing is done, from
// 3 to 59 the clock is stepped, and from 60 on the step is refused, so the rows sit on both sides
// of each bound and in both directions.
TEST_F(AdjustClockTest, DecidesByTheTwoSecondAndOneMinuteRules) {
    // A gap of 0 logs no gap line. With correction "-6", 12:34:56 against 12:34:50 gives 6 - 6 = 0
    // and goes straight to the within-two line, while equal clocks with correction "5" give a gap
    // of 5 and a step.
    const Row rows[] = {
        {"equal",
         Page("12:34:56"),
         12,
         34,
         56,
         {"Server 12:34:56", "Local  12:34:56", kWithin2},
         std::nullopt},
        {"server +2",
         Page("12:34:56"),
         12,
         34,
         54,
         {"Server 12:34:56", "Local  12:34:54", "2 秒のずれがあります", kWithin2},
         std::nullopt},
        {"server -2",
         Page("12:34:56"),
         12,
         34,
         58,
         {"Server 12:34:56", "Local  12:34:58", "-2 秒のずれがあります", kWithin2},
         std::nullopt},
        {"server +3",
         Page("12:34:56"),
         12,
         34,
         53,
         {"Server 12:34:56", "Local  12:34:53", "3 秒のずれがあります", kOk},
         3},
        {"server -3",
         Page("12:34:56"),
         12,
         34,
         59,
         {"Server 12:34:56", "Local  12:34:59", "-3 秒のずれがあります", kOk},
         -3},
        {"server +59",
         Page("12:34:56"),
         12,
         33,
         57,
         {"Server 12:34:56", "Local  12:33:57", "59 秒のずれがあります", kOk},
         59},
        {"server -59",
         Page("12:34:56"),
         12,
         35,
         55,
         {"Server 12:34:56", "Local  12:35:55", "-59 秒のずれがあります", kOk},
         -59},
        {"server +60",
         Page("12:34:56"),
         12,
         33,
         56,
         {"Server 12:34:56", "Local  12:33:56", "60 秒のずれがあります", kMinute},
         std::nullopt},
        {"server -60",
         Page("12:34:56"),
         12,
         35,
         56,
         {"Server 12:34:56", "Local  12:35:56", "-60 秒のずれがあります", kMinute},
         std::nullopt},
        {"correction 5, equal clocks",
         Page("12:34:56"),
         12,
         34,
         56,
         {"Server 12:34:56", "Local  12:34:56", "5 秒のずれがあります", kOk},
         5,
         "5"},
        {"correction cancels the gap",
         Page("12:34:56"),
         12,
         34,
         50,
         {"Server 12:34:56", "Local  12:34:50", kWithin2},
         std::nullopt,
         "-6"},
        {"correction in hex",
         Page("12:34:56"),
         12,
         34,
         56,
         {"Server 12:34:56", "Local  12:34:56", "16 秒のずれがあります", kOk},
         16,
         "$10"},
    };
    for (const auto& row : rows) {
        Run(row);
    }
}

// The search window is 40 bytes counted from the first byte of the keyword, offsets 0 to 39, and
// the time's first colon must lie in it. Without a keyword or such a colon, only the elapsed line
// is logged and the clock is left alone.
TEST_F(AdjustClockTest, ReadsTheTimeOnlyWithinFortyBytesOfTheKeyword) {
    // Sets the colon on the window's edge: 10 bytes of keyword, 27 of padding and 2 of hours put
    // it at offset 39, the last one searched. One more "x" moves it to 40, and no time is found.
    const std::string pad27(27, 'x');
    // The hours are the two bytes before the first colon, whatever they are. "(9" and "te" do not
    // start with a number and read as 0, which is why those rows use a local hour of 0 to get a
    // gap of 0. The Server line shows the raw bytes, not the numbers read from them.
    const Row rows[] = {
        {"no keyword", "HTTP/1.0 200 OK\r\n\r\n12:34:56", 12, 34, 56, {}, std::nullopt},
        {"keyword is case-sensitive", "date.parse 12:34:56", 12, 34, 56, {}, std::nullopt},
        {"colon 40 bytes after the keyword's start",
         "Date.parse" + pad27 + "x12:34:56",
         12,
         34,
         56,
         {},
         std::nullopt},
        // The colon is the window's last byte: the minutes and seconds lie past
        // the window and read as 0.
        {"colon 39 bytes after the keyword's start",
         "Date.parse" + pad27 + "12:34:56",
         12,
         0,
         0,
         {"Server 12:", "Local  12:00:00", kWithin2},
         std::nullopt},
        {"empty keyword matches at the first byte",
         "12:34:56 and more",
         12,
         34,
         53,
         {"Server 12:34:56", "Local  12:34:53", "3 秒のずれがあります", kOk},
         3,
         "0",
         ""},
        {"one digit before the colon",
         "Date.parse(9:05:00)",
         0,
         5,
         0,
         {"Server (9:05:00", "Local  00:05:00", kWithin2},
         std::nullopt},
        {"colon inside the keyword",
         "Date:parse 10:00:00",
         0,
         0,
         0,
         {"Server te:parse", "Local  00:00:00", kWithin2},
         std::nullopt,
         "0",
         "Date:parse"},
        {"a header's colon before the keyword is not the time's",
         "HTTP/1.0 200 OK\r\nDate: Tue, 15 Dec 2026 01:02:03 GMT\r\n\r\nDate.parse(\"10:00:30\")",
         10,
         0,
         0,
         {"Server 10:00:30", "Local  10:00:00", "30 秒のずれがあります", kOk},
         30},
        {"signs and blanks read like atol",
         "Date.parse  1: 2:+3",
         1,
         2,
         3,
         {"Server  1: 2:+3", "Local  01:02:03", kWithin2},
         std::nullopt},
    };
    for (const auto& row : rows) {
        Run(row);
    }
}

// A gap between two valid times of day is brought into the range from -43200 up to, but not
// including, 43200 seconds. 23:59:58 against 00:00:01 is 86398 - 1 = 86397, and less 86400 that is
// -3. Exactly twelve hours ahead therefore shows as -43200.
TEST_F(AdjustClockTest, BringsAFetchAcrossMidnightIntoOneDay) {
    // The readings that are no time of day show the plain difference: 99:99:99 is 356400 + 5940 +
    // 99 = 362439 seconds, and 00:00:-3 against 23:59:59 is -3 - 86399 = -86402. Had these been
    // wrapped by a day, the second would come to -2 and look like a clock that is nearly right.
    const Row rows[] = {
        {"server before midnight, local after",
         Page("23:59:58"),
         0,
         0,
         1,
         {"Server 23:59:58", "Local  00:00:01", "-3 秒のずれがあります", kOk},
         -3},
        {"server after midnight, local before",
         Page("00:00:01"),
         23,
         59,
         58,
         {"Server 00:00:01", "Local  23:59:58", "3 秒のずれがあります", kOk},
         3},
        {"an hour across midnight is still a minute or more",
         Page("23:00:00"),
         0,
         30,
         0,
         {"Server 23:00:00", "Local  00:30:00", "-5400 秒のずれがあります", kMinute},
         std::nullopt},
        {"twelve hours apart",
         Page("00:00:00"),
         12,
         0,
         0,
         {"Server 00:00:00", "Local  12:00:00", "-43200 秒のずれがあります", kMinute},
         std::nullopt},
        {"server exactly twelve hours ahead",
         Page("12:00:00"),
         0,
         0,
         0,
         {"Server 12:00:00", "Local  00:00:00", "-43200 秒のずれがあります", kMinute},
         std::nullopt},
        // Readings that are no time of day are never normalised.
        {"99:99:99",
         Page("99:99:99"),
         0,
         0,
         0,
         {"Server 99:99:99", "Local  00:00:00", "362439 秒のずれがあります", kMinute},
         std::nullopt},
        {"negative seconds",
         "Date.parse 00:00:-3",
         23,
         59,
         59,
         {"Server 00:00:-3", "Local  23:59:59", "-86402 秒のずれがあります", kMinute},
         std::nullopt},
        {"-1:-2:-3",
         "Date.parse -1:-2:-3",
         0,
         0,
         0,
         {"Server -1:-2:-3", "Local  00:00:00", "-3723 秒のずれがあります", kMinute},
         std::nullopt},
    };
    for (const auto& row : rows) {
        Run(row);
    }
}

// The sum of gap and correction needs more than 32 bits: 59 + 2147483647 = 2147483706, and -59 -
// 2147483648 = -2147483707. A 32-bit sum would overflow. The sum is also not wrapped into one day,
// so a huge correction ends in the one-minute refusal.
TEST_F(AdjustClockTest, CorrectionsAtTheIntegerLimitsDoNotOverflow) {
    const Row rows[] = {
        {"max correction",
         Page("12:34:56"),
         12,
         33,
         57,
         {"Server 12:34:56", "Local  12:33:57", "2147483706 秒のずれがあります", kMinute},
         std::nullopt,
         "2147483647"},
        {"min correction",
         Page("12:34:56"),
         12,
         35,
         55,
         {"Server 12:34:56", "Local  12:35:55", "-2147483707 秒のずれがあります", kMinute},
         std::nullopt,
         "-2147483648"},
    };
    for (const auto& row : rows) {
        Run(row);
    }
}

// The arrival at 12:34:50 gives 56 - 50 = 6 seconds, although the clock already reads 12:35:30 and
// would give -34. The Local line shows the arrival too, so the logged numbers agree with the gap.
TEST_F(AdjustClockTest, ComparesWithTheTimeTheReplyArrived) {
    // The peer held the connection open for 40 s after its reply: the gap is
    // taken against the arrival, and applied to the clock as it reads now.
    Run({"sampled at first data",
         Page("12:34:56"),
         12,
         35,
         30,
         {"Server 12:34:56", "Local  12:34:50", "6 秒のずれがあります", kOk},
         6,
         "0",
         "Date.parse",
         "12:34:50"});
}

// A refused change is reported in the log with the system's own error text and the note on the
// missing right. It is not thrown.
TEST_F(AdjustClockTest, ReportsARefusedClockChange) {
    clock.SetTimeOfDay(12, 34, 50);
    clock.refuseWith = EPERM;
    state.RequestTick = clock.tick - 250;
    state.TimeKeyword = "Date.parse";
    SetReply(Page("12:34:56"));
    AdjustClockInProcess(state, "0", clock, log);
    // Elapsed, Server, Local, gap and failure. An assertion rather than an expectation, because
    // the lines below index into the log.
    ASSERT_EQ(log.Lines().size(), 5U);
    EXPECT_EQ(log.Lines()[3], "6 秒のずれがあります");
    EXPECT_EQ(log.Lines()[4],
              std::string(kStepFailedPrefix) + std::strerror(EPERM) + kNoClockRightNote);
    EXPECT_TRUE(log.Lines()[4].starts_with("時刻を合わせられませんでした"));
    EXPECT_NE(log.Lines()[4].find("CAP_SYS_TIME"), std::string::npos);
    // The fake clock records the refused attempt as well, so a count of one shows that it was not
    // tried again.
    EXPECT_EQ(clock.setCalls.size(), 1U);
}

// The correction is converted only after the Server and Local lines are logged, and the conversion
// error passes through to the caller. The log thus keeps three lines, with no gap line, and the
// clock is untouched.
TEST_F(AdjustClockTest, ABadCorrectionStopsAfterTheLocalLine) {
    clock.SetTimeOfDay(12, 34, 50);
    state.TimeKeyword = "Date.parse";
    SetReply(Page("12:34:56"));
    try {
        AdjustClockInProcess(state, "abc", clock, log);
        FAIL() << "no conversion error";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' は整数ではありません");
    }
    EXPECT_EQ(log.Lines().size(), 3U);
    EXPECT_EQ(log.Lines()[2], "Local  12:34:50");
    EXPECT_TRUE(clock.setCalls.empty());
}

// The tick counter is 32 bits wide and wraps. Unsigned subtraction still gives the right time
// across the wrap: 0x100 - 0xFFFFFF00 is 0x200 modulo 2^32, which is 512 ms.
TEST_F(AdjustClockTest, ElapsedTimeIsTakenModuloTwoToThe32) {
    clock.tick = 0x100;
    state.RequestTick = 0xFFFFFF00U;
    state.TimeKeyword = "Date.parse";
    // A reply without the keyword keeps the log down to the elapsed line. Nothing is cut from the
    // buffer either, so the second call below can use it unchanged.
    SetReply("nothing");
    AdjustClockInProcess(state, "0", clock, log);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"取得に 512 ミリ秒かかりました"});

    // No request sent yet: the elapsed time counts from system start.
    log.Clear();
    state.RequestTick = 0;
    clock.tick = 123456;
    AdjustClockInProcess(state, "0", clock, log);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"取得に 123456 ミリ秒かかりました"});
}

// Fills the buffer to its last usable byte, so that a search or a reading that ran on past the
// text would leave the array. A time that the end cuts short is reported as incomplete, and a
// keyword with nothing behind it counts as no time.
TEST_F(AdjustClockTest, StaysInsideTheReplyBuffer) {
    const std::size_t last = kReplyBufferSize - 1;  // longest text the buffer holds
    struct Edge {
        const char* name;
        std::string tail;  // placed at the very end of a full buffer
        int localH, localM;
        std::vector<std::string> lines;
    };
    const Edge edges[] = {
        {"keyword at the very end", "Date.parse", 0, 0, {}},
        {"time cut by the buffer's end", "Date.parse12:3", 12, 3, {kEndsInTimeLine}},
        {"colon as the last byte", "Date.parse1:", 0, 0, {kEndsInTimeLine}},
    };
    for (const auto& edge : edges) {
        SCOPED_TRACE(edge.name);
        log.Clear();
        clock = test::FakeClock{};
        clock.SetTimeOfDay(edge.localH, edge.localM, 0);
        // The order matters: filler first, then the tail over its end, then the terminator. The
        // filler leaves no zero byte earlier, so the text really reaches the last position.
        state.ReplyBuffer.fill('z');
        // Places the tail so that it ends just before the terminator: the 14 bytes of
        // "Date.parse12:3" take up last - 14 to last - 1.
        std::memcpy(state.ReplyBuffer.data() + last - edge.tail.size(), edge.tail.data(),
                    edge.tail.size());
        state.ReplyBuffer[last] = '\0';
        state.RequestTick = clock.tick;
        state.TimeKeyword = "Date.parse";
        AdjustClockInProcess(state, "0", clock, log);
        std::vector<std::string> expected{"取得に 0 ミリ秒かかりました"};
        expected.insert(expected.end(), edge.lines.begin(), edge.lines.end());
        EXPECT_EQ(log.Lines(), expected);
    }

    // A colon in the first two bytes reads from byte 0.
    Run({"colon at byte 0",
         ":12:00 rest",
         0,
         12,
         0,
         {"Server :12:00", "Local  00:12:00", kWithin2},
         std::nullopt,
         "0",
         ""});
    // Only one byte precedes the colon, so the hours are read from byte 0 and not from a byte
    // before the buffer. "5" reads as 5 and matches the local 05:30:00.
    Run({"colon at byte 1",
         "5:30:00 rest",
         5,
         30,
         0,
         {"Server 5:30:00", "Local  05:30:00", kWithin2},
         std::nullopt,
         "0",
         ""});
}

// A reading writes a terminator over the time's first colon, so the buffer is used up afterwards.
// Code that runs later sees the reply only as far as the hours.
TEST_F(AdjustClockTest, CutsTheReplyInPlace) {
    state.TimeKeyword = "Date.parse";
    SetReply(Page("12:34:56"));
    clock.SetTimeOfDay(12, 34, 56);
    AdjustClockInProcess(state, "0", clock, log);
    // Built from a bare pointer, so the string stops at the first zero byte, which is what the
    // check relies on.
    const std::string text(state.ReplyBuffer.data());
    EXPECT_TRUE(text.ends_with("12")) << text;  // ended at the colon
}

// AdjustClock decides and logs, but leaves the change itself to the stepper it is given. It must
// pass on the offset and the unattended flag, and give the stepper a sink that leads to the
// caller's report.
TEST_F(AdjustClockTest, HandsTheStepToTheStepperAndItsLinesToTheReport) {
    struct Case {
        int localM, localS;  // server 12:34:56
        std::optional<long long> step;
    };
    // Against 12:34:56 these are gaps of 3, -3, 2 and 60: two that step, then one refusal from
    // each end of the permitted range.
    const Case cases[] = {
        {34, 53, 3}, {34, 59, -3}, {34, 54, std::nullopt}, {33, 56, std::nullopt}};
    for (const bool unattended : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.localS);
            clock = test::FakeClock{};
            clock.SetTimeOfDay(12, c.localM, c.localS);
            log.Clear();
            state.RequestTick = clock.tick - 250;
            state.TimeKeyword = "Date.parse";
            SetReply(Page("12:34:56"));
            test::FakeStepper stepper;
            std::vector<std::string> reported;
            AdjustClock(state, "0", clock, log, stepper, unattended,
                        [&reported](const std::string& line) { reported.push_back(line); });
            // The real change belongs to the stepper, so the clock must not be set directly even
            // when a step is due.
            EXPECT_TRUE(clock.setCalls.empty());
            if (!c.step) {
                EXPECT_TRUE(stepper.requests.empty());
                continue;
            }
            ASSERT_EQ(stepper.requests.size(), 1U);
            // The offset aims at the middle of the server's second: a step of 3 becomes 3,500,000
            // microseconds and a step of -3 becomes -2,500,000.
            EXPECT_EQ(stepper.requests[0].offsetMicros, *c.step * 1'000'000 + 500'000);
            EXPECT_EQ(stepper.requests[0].unattended, unattended);
            // The gap line is still the last one, since the outcome is not known until the stepper
            // speaks.
            EXPECT_EQ(log.Lines().back(), IntToStr(*c.step) + " 秒のずれがあります");
            // Plays the stepper's part: a line it sends to its sink must come out of the report
            // callback unchanged, and just once.
            stepper.sinks[0]("outcome");
            EXPECT_EQ(reported, std::vector<std::string>{"outcome"});
        }
    }
}

// The server wrote its time at some moment between the request and the
// arrival of its bytes. Within a second the arrival alone decides, as it
// always did; beyond that both ends must lead to a step the same way, and the
// smaller is made. Every step lands in the middle of the server's second:
// gap + 0.5 s less the fraction of a second of the end it is measured from.
TEST_F(AdjustClockTest, AReplyThatTookMoreThanASecondStepsOnlyWhenBothEndsAgree) {
    // One fetch, described from its arrival at 12:00:00. The time of the request follows from
    // tookMs and arrivalMicros.
    struct Case {
        const char* name;
        std::string server;    // the page's time; the time arrives at 12:00:00
        std::uint32_t tookMs;  // from the request to the arrival
        // Microseconds past 12:00:00. Together with tookMs this decides which second the request
        // falls in: 1500 ms before 12:00:00.3 is 11:59:58.8.
        std::int32_t arrivalMicros;
        std::vector<std::string> lines;  // after the Server and Local lines
        std::optional<long long> offsetMicros;
    };
    // The duration is shown in whole seconds, rounded down: 1500 ms appears as 1.
    const std::string tooLate1 = "応答に 1 秒かかり、ずれを確かめられないので自動調整しません";
    const std::string tooLate6 = "応答に 6 秒かかり、ずれを確かめられないので自動調整しません";
    // With the request at 11:59:58.8, a page time of 12:00:03 is 3 ahead of the arrival and 5
    // ahead of the request. The arrival's 3 is used: 3 + 0.5 - 0.3 = 3.2 s. For 11:59:55 the gaps
    // are -5 and -3, so the request's counts: -3 + 0.5 - 0.8 = -3.3 s. The gap line shows the
    // arrival's gap in both cases.
    const Case cases[] = {
        // Within a second, every boundary as always.
        {"0.9 s, +2", "12:00:02", 900, 0, {"2 秒のずれがあります", kWithin2}, std::nullopt},
        {"0.9 s, +3", "12:00:03", 900, 0, {"3 秒のずれがあります", kOk}, 3'500'000},
        {"0.9 s, -2", "11:59:58", 900, 0, {"-2 秒のずれがあります", kWithin2}, std::nullopt},
        {"0.9 s, -3", "11:59:57", 900, 0, {"-3 秒のずれがあります", kOk}, -2'500'000},
        {"1.0 s, -3: not more than a second",
         "11:59:57",
         1000,
         0,
         {"-3 秒のずれがあります", kOk},
         -2'500'000},
        {"0.9 s, +59", "12:00:59", 900, 0, {"59 秒のずれがあります", kOk}, 59'500'000},
        {"0.9 s, +60", "12:01:00", 900, 0, {"60 秒のずれがあります", kMinute}, std::nullopt},
        {"0.9 s, -59", "11:59:01", 900, 0, {"-59 秒のずれがあります", kOk}, -58'500'000},
        {"0.9 s, -60", "11:59:00", 900, 0, {"-60 秒のずれがあります", kMinute}, std::nullopt},
        {"0.9 s, +3, arriving late in its second",
         "12:00:03",
         900,
         999'999,
         {"3 秒のずれがあります", kOk},
         2'500'001},
        // 1.5 s straddling two seconds: the request was at 11:59:58.8.
        {"1.5 s, +3 (+5 at the request)",
         "12:00:03",
         1500,
         300'000,
         {"3 秒のずれがあります", kOk},
         3'200'000},
        {"1.5 s, -3 (-1 at the request)",
         "11:59:57",
         1500,
         300'000,
         {"-3 秒のずれがあります", tooLate1},
         std::nullopt},
        {"1.5 s, -5 (-3 at the request): the request's",
         "11:59:55",
         1500,
         300'000,
         {"-5 秒のずれがあります", kOk},
         -3'300'000},
        {"1.5 s, +58 (+60 at the request)",
         "12:00:58",
         1500,
         300'000,
         {"58 秒のずれがあります", tooLate1},
         std::nullopt},
        // 2 s on the way from a request on a whole second (11:59:58.0): the
        // request's gap is exactly two more, right at the step's bounds.
        {"2 s, -5 (-3 at a request on a whole second)",
         "11:59:55",
         2000,
         0,
         {"-5 秒のずれがあります", kOk},
         -2'500'000},
        {"2 s, +57 (+59 at a request on a whole second)",
         "12:00:57",
         2000,
         0,
         {"57 秒のずれがあります", kOk},
         57'500'000},
        // Held 6 s on the way.
        {"6 s, exact at the request",
         "11:59:54",
         6000,
         0,
         {"-6 秒のずれがあります", tooLate6},
         std::nullopt},
        {"6 s, 30 ahead at the request: 24",
         "12:00:24",
         6000,
         0,
         {"24 秒のずれがあります", kOk},
         24'500'000},
        {"6 s, 24 behind at the request: 24, not 30",
         "11:59:30",
         6000,
         0,
         {"-30 秒のずれがあります", kOk},
         -23'500'000},
        {"6 s, 2 behind at the request",
         "11:59:52",
         6000,
         0,
         {"-8 秒のずれがあります", tooLate6},
         std::nullopt},
        {"6 s, +57 (+63 at the request)",
         "12:00:57",
         6000,
         0,
         {"57 秒のずれがあります", tooLate6},
         std::nullopt},
        {"6 s, +1 (+7 at the request): no step is made",
         "12:00:01",
         6000,
         0,
         {"1 秒のずれがあります", kWithin2},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock = test::FakeClock{};
        clock.SetTimeOfDay(12, 0, 0);
        // The clock's own fraction matches the recorded arrival, so both describe the same
        // instant.
        clock.wallMicros = c.arrivalMicros;
        log.Clear();
        state.TimeKeyword = "Date.parse";
        state.RequestTick = clock.tick - c.tookMs;
        const std::string reply = Page(c.server);
        SetReply(reply);
        state.Arrivals.Clear();
        // Records the whole reply as one read at the present tick, so that the time's bytes arrive
        // exactly tookMs after the request.
        state.Arrivals.Record(0, reply.size(), clock.tick, clock.wallSeconds, "12:00:00",
                              c.arrivalMicros);
        AdjustClockInProcess(state, "0", clock, log);
        std::vector<std::string> expected = {
            "取得に " + std::to_string(c.tookMs) + " ミリ秒かかりました", "Server " + c.server,
            "Local  12:00:00"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log.Lines(), expected);
        // These are relative offsets in microseconds. The whole seconds checked elsewhere would
        // not show from which end of the fetch the fraction was taken.
        EXPECT_EQ(clock.stepCalls, c.offsetMicros ? std::vector<std::int64_t>{*c.offsetMicros}
                                                  : std::vector<std::int64_t>{});
    }
}

// A reply that ends inside the time's eight bytes holds no time: "12:34:5"
// would read as 12:34:05, whether the server's close or a cut ended it. Over
// TLS a close without close_notify may be someone on the path cutting the
// reply short, so there the reply must also run on past the time.
TEST_F(AdjustClockTest, ATimeCountsOnlyWithAllItsEightBytesAndACutReplyOnlyPastThem) {
    // The same reply can have two results, depending on whether its end can be trusted to be the
    // sender's: "12:34:56" as the very last bytes is read when mayBeCut is false and refused when
    // it is true.
    struct Case {
        const char* name;
        std::string reply;
        bool mayBeCut;
        std::vector<std::string> lines;  // after the elapsed line
        TimeReading reading;
    };
    const std::string head = "HTTP/1.0 200 OK\r\n\r\nDate.parse(\"";
    // The lines of a complete reading that leads to a step: 12:34:56 against 12:34:50 is 6
    // seconds.
    const std::string read56[] = {"Server 12:34:56", "Local  12:34:50", "6 秒のずれがあります",
                                  kOk};
    // In the window row the time starts at offset 36, so only "12:3" fits into the 40 bytes. That
    // reads as 12:03:00, or 43380 seconds, against 45290 for 12:34:50: a gap of -1910. The reply
    // itself holds all eight bytes, so this does not count as a reply that ends inside the time.
    const Case cases[] = {
        {"cut inside the seconds", head + "12:34:5", true, {kReplyCutLine}, TimeReading::MayBeCut},
        {"cut right after the time",
         head + "12:34:56",
         true,
         {kReplyCutLine},
         TimeReading::MayBeCut},
        {"one byte past the time",
         head + "12:34:56\"",
         true,
         {std::begin(read56), std::end(read56)},
         TimeReading::Read},
        {"no time at all", head + "12", true, {}, TimeReading::NotFound},
        {"plain, ends inside the seconds",
         head + "12:34:5",
         false,
         {kEndsInTimeLine},
         TimeReading::EndsInTime},
        {"plain, ends after the minutes' colon",
         head + "12:34:",
         false,
         {kEndsInTimeLine},
         TimeReading::EndsInTime},
        {"plain, ends after the first colon",
         head + "12:",
         false,
         {kEndsInTimeLine},
         TimeReading::EndsInTime},
        {"plain, ends right after the time",
         head + "12:34:56",
         false,
         {std::begin(read56), std::end(read56)},
         TimeReading::Read},
        // The 40-byte window, not the reply, cuts this time: read as it
        // always was.
        {"plain, the window ends inside the time",
         "Date.parse" + std::string(26, ' ') + "12:34:56",
         false,
         {"Server 12:3", "Local  12:34:50", "-1910 秒のずれがあります", kMinute},
         TimeReading::Read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock = test::FakeClock{};
        clock.SetTimeOfDay(12, 34, 50);
        log.Clear();
        state.TimeKeyword = "Date.parse";
        state.RequestTick = clock.tick - 250;
        state.ReplyMayBeCut = c.mayBeCut;
        SetReply(c.reply);
        state.Arrivals.Clear();
        EXPECT_EQ(AdjustClockInProcess(state, "0", clock, log), c.reading);
        std::vector<std::string> expected = {"取得に 250 ミリ秒かかりました"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log.Lines(), expected);
        // A step is expected only where the last line reports one. The empty case is tested first,
        // because back() on an empty vector is undefined.
        EXPECT_EQ(clock.stepCalls.size(), c.lines.empty() || c.lines.back() != kOk ? 0U : 1U);
    }
}

// A reply the proxy made itself carries the proxy's clock and page, not the
// server's: never read, whatever it holds and whatever the source.
TEST_F(AdjustClockTest, NeverReadsAReplyTheProxyMadeItself) {
    struct Case {
        const char* name;
        std::string status;                  // the status line, without its line end
        std::optional<TimeReading> refused;  // nothing: read as usual
    };
    const Case cases[] = {
        {"a login asked for", "HTTP/1.1 407 Proxy Authentication Required",
         TimeReading::ProxyLogin},
        {"a login asked for, HTTP/1.0, no reason", "HTTP/1.0 407", TimeReading::ProxyLogin},
        {"bad gateway", "HTTP/1.1 502 Bad Gateway", TimeReading::ProxyFailed},
        {"unavailable", "HTTP/1.0 503 Service Unavailable", TimeReading::ProxyFailed},
        {"gateway timeout", "HTTP/1.1 504 Gateway Timeout", TimeReading::ProxyFailed},
        {"the origin's own error", "HTTP/1.1 500 Internal Server Error", std::nullopt},
        {"a longer code", "HTTP/1.1 4070 x", std::nullopt},
        {"no HTTP status line", "407 Proxy Authentication Required", std::nullopt},
    };
    // The Date header is in GMT and the gap is taken in local time, so the zone is held at UTC for
    // the whole loop. In another zone the 30-second gap would be off by that zone's offset.
    const test::ScopedTimeZone utc("UTC");
    for (const TimeSource source : {TimeSource::Page, TimeSource::Date}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (source == TimeSource::Date ? ", date" : ", page"));
            clock = test::FakeClock{};
            clock.SetTimeOfDay(10, 0, 0);  // Tue, 14 Nov 2023
            log.Clear();
            state.Source = source;
            state.TimeKeyword = "Date.parse";
            state.RequestTick = clock.tick - 250;
            state.ReplyMayBeCut = false;
            state.Arrivals.Clear();
            // The proxy's clock is 30 s ahead.
            SetReply(c.status + "\r\nDate: Tue, 14 Nov 2023 10:00:30 GMT\r\n\r\n" +
                     "<p>Date.parse(\"10:00:30\")</p>");
            const TimeReading reading = AdjustClockInProcess(state, "0", clock, log);
            // A refusal must leave three marks: its own result, a line that tells a login request
            // from a gateway failure, and an emptied buffer. The clock must not be stepped.
            if (c.refused) {
                EXPECT_EQ(reading, *c.refused);
                const char* line =
                    *c.refused == TimeReading::ProxyLogin ? kProxyLoginLine : kProxyFailedLine;
                EXPECT_EQ(log.Lines(),
                          (std::vector<std::string>{"取得に 250 ミリ秒かかりました", line}));
                EXPECT_TRUE(clock.stepCalls.empty());
                EXPECT_EQ(state.ReplyBuffer[0], '\0') << "never read again";
            } else if (source == TimeSource::Date && !c.status.starts_with("HTTP/")) {
                // Without an HTTP status line there are no headers to take a Date from, although
                // the text holds one. The page source reads the same reply normally, since it only
                // looks for the keyword.
                EXPECT_EQ(reading, TimeReading::NoDate) << "no header block at all";
            } else {
                EXPECT_EQ(reading, TimeReading::Read);
                // Header and page both name 10:00:30 against a local 10:00:00, so either source
                // leads to one step for the 30 seconds.
                EXPECT_EQ(clock.stepCalls.size(), 1U);
            }
        }
    }
}

// Two readings of the local clock are taken at an arrival, the instant and
// the time of day; a second that begins between them must not put the
// instant a whole second away from the time of day shown.
TEST(ReadLocalClocks, KeepsTheInstantInTheSecondTheTimeOfDayShows) {
    // A clock whose instant and time of day are set separately, so that a test can make them
    // disagree as two successive readings might.
    class SplitClock final : public ClockService {
    public:
        std::int64_t micros = 0;
        std::string timeOfDay;
        std::uint32_t TickCount() override { return 7; }
        std::string LocalTimeOfDay() override { return timeOfDay; }
        std::int64_t LocalSeconds() override { return micros / 1'000'000; }
        std::int64_t LocalMicros() override { return micros; }
        int SetLocalSeconds(std::int64_t /*seconds*/) override { return EPERM; }
        void SleepMs(std::uint32_t /*ms*/) override {}
    };
    struct Case {
        const char* name;
        std::int64_t micros;  // 1'700'000'000 is 22:13:20 UTC
        std::string timeOfDay;
        std::int64_t seconds;
        std::int32_t fraction;
    };
    // When the two disagree, the instant moves to the nearest edge of the second shown.
    // 22:13:20.999990 with "22:13:21" goes forward to fraction 0 of the next second, and
    // 22:13:21.000010 with "22:13:20" goes back to fraction 999,999. Tokyo's "07:13:20" differs
    // only in the hour and moves nothing, and an empty time of day leaves the instant as it was
    // read.
    const Case cases[] = {
        {"one second", 1'700'000'000'250'000, "22:13:20", 1'700'000'000, 250'000},
        {"in Tokyo", 1'700'000'000'250'000, "07:13:20", 1'700'000'000, 250'000},
        {"the time of day read just after a second began", 1'700'000'000'999'990, "22:13:21",
         1'700'000'001, 0},
        {"a coarse time of day a second behind", 1'700'000'001'000'010, "22:13:20", 1'700'000'000,
         999'999},
        {"across a minute", 1'699'999'979'999'999, "22:13:00", 1'699'999'980, 0},
        {"no time of day", 1'700'000'000'250'000, "", 1'700'000'000, 250'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitClock clock;
        clock.micros = c.micros;
        clock.timeOfDay = c.timeOfDay;
        const Arrival now = ReadLocalClocks(clock);
        EXPECT_EQ(now.tick, 7U);
        EXPECT_EQ(now.localSeconds, c.seconds);
        EXPECT_EQ(now.fractionMicros, c.fraction);
        // The time of day is kept as it was read: the instant is what gives way, never the text.
        EXPECT_EQ(now.TimeOfDay(), c.timeOfDay);
    }
}

}  // namespace
}  // namespace adjust
