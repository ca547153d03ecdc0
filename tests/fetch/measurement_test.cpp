// What one reading of a measurement takes from its reply: the server's
// second, the request's and the time's local instants.
#include "fetch/measurement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/fakeclock.h"

namespace adjust {
namespace {

// Microseconds in a second. Readings and offset bounds count microseconds, while the rows and the
// fake wall clock count whole seconds.
constexpr std::int64_t kS = 1'000'000;
// 2027-01-02 10:00:00 UTC; the fake clock's local time is UTC.
constexpr std::int64_t kTen = 1'798'884'000;

TEST(ReadingOf, TheServersSecondAndTheInstantsOfRequestAndArrival) {
    struct Row {
        std::string name;
        TimeSource source;
        std::string reply;
        std::int64_t arrivedAt;  // local seconds of the arrival
        // With this set, a time that ends the reply may lack its last digit: "10:00:0" gives no
        // reading, while "10:00:05" with a quote after it is complete.
        bool mayBeCut;
        std::optional<std::int64_t> serverSecond;  // nothing: no reading
    };
    // Stops just before the time of day, which the rows append. The status line and the blank line
    // take 19 bytes, so substr(19) leaves the bare body for the 407 row.
    const std::string page = "HTTP/1.0 200 OK\r\n\r\nvar t = Date.parse(\"Sat Jan 02 2027 ";
    // A page gives only its time of day, placed on the day that brings it close to the arrival:
    // kTen + 50398 is 23:59:58, so 00:00:02 lies four seconds later, on the next day, although the
    // text says Jan 02.
    const std::vector<Row> rows = {
        {"page ahead", TimeSource::Page, page + "10:00:05\");\n", kTen, false, kTen + 5},
        {"page behind", TimeSource::Page, page + "09:59:20\");\n", kTen, false, kTen - 40},
        {"page across midnight", TimeSource::Page, page + "00:00:02\");\n", kTen + 50398, false,
         kTen + 50402},
        {"page without the keyword", TimeSource::Page, "HTTP/1.0 200 OK\r\n\r\n10:00:05\n", kTen,
         false, std::nullopt},
        {"page with no time of day", TimeSource::Page, page + "10:61:05\");\n", kTen, false,
         std::nullopt},
        {"page that may be cut inside the time", TimeSource::Page, page + "10:00:0", kTen, true,
         std::nullopt},
        {"page that ran on past the time", TimeSource::Page, page + "10:00:05\"", kTen, true,
         kTen + 5},
        {"date", TimeSource::Date,
         "HTTP/1.0 200 OK\r\nDate: Sat, 02 Jan 2027 10:00:07 GMT\r\n\r\nbody", kTen, false,
         kTen + 7},
        {"date from a cache", TimeSource::Date,
         "HTTP/1.0 200 OK\r\nAge: 5\r\nDate: Sat, 02 Jan 2027 10:00:07 GMT\r\n\r\n", kTen, false,
         std::nullopt},
        {"the proxy's own failure", TimeSource::Date,
         "HTTP/1.1 503 Service Unavailable\r\nDate: Sat, 02 Jan 2027 10:00:07 GMT\r\n\r\n", kTen,
         false, std::nullopt},
        {"the proxy asks for a login", TimeSource::Page,
         "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n" + page.substr(19) + "10:00:05\");\n",
         kTen, false, std::nullopt},
        {"date cut inside the header block", TimeSource::Date,
         "HTTP/1.0 200 OK\r\nDate: Sat, 02 Jan 2027 10:00:07 GMT\r\n", kTen, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeClock clock;
        clock.wallSeconds = row.arrivedAt;
        clock.wallMicros = 300'000;
        FetchState state;
        state.Source = row.source;
        state.TimeKeyword = "Date.parse";
        state.ReplyMayBeCut = row.mayBeCut;
        state.RequestMicros = row.arrivedAt * kS + 100'000;
        // One byte more than the reply, to take its terminating zero along.
        std::memcpy(state.ReplyBuffer.data(), row.reply.c_str(), row.reply.size() + 1);
        // The whole reply counts as one arrival, 200 ms after the request, and is recorded before
        // the clock moves on.
        state.Arrivals.Record(0, row.reply.size(), clock.tick, row.arrivedAt,
                              clock.LocalTimeOfDay(), 300'000);
        // The clocks have moved on since: the arrival is what counts.
        clock.wallSeconds += 3;
        const std::optional<Reading> reading = ReadingOf(state, clock);
        // Ends the test on a mismatch, so the row's second is dereferenced below only when it is
        // there.
        ASSERT_EQ(reading.has_value(), row.serverSecond.has_value());
        if (reading) {
            EXPECT_EQ(reading->serverSecond, *row.serverSecond);
            EXPECT_EQ(reading->sent, row.arrivedAt * kS + 100'000);
            EXPECT_EQ(reading->arrived, row.arrivedAt * kS + 300'000);
        }
    }
}

// The line shows the middle of the two bounds and half their distance: 10,335,000 and 10,343,000
// microseconds give +10339 and ±4.
TEST(ServerOffsetLine, TheOffsetAndItsUncertaintyInMilliseconds) {
    EXPECT_EQ(ServerOffsetLine(1, "http://a.test/", {10 * kS + 335'000, 10 * kS + 343'000}, 8),
              "サーバー 1 (http://a.test/) のずれ +10339 ミリ秒 (±4 ミリ秒、8 回の読み取り)");
    // The middle is -10,000,500.5 microseconds, shown as -10001; the half width of 3,500.5 becomes
    // 4.
    EXPECT_EQ(ServerOffsetLine(2, "u", {-10 * kS - 4'001, -10 * kS + 3'000}, 3),
              "サーバー 2 (u) のずれ -10001 ミリ秒 (±4 ミリ秒、3 回の読み取り)");
    // A half width of 0.4 ms is rounded up to 1, so this uncertainty does not show as zero. An
    // offset of zero carries no sign.
    EXPECT_EQ(ServerOffsetLine(3, "u", {-400, 400}, 1),
              "サーバー 3 (u) のずれ 0 ミリ秒 (±1 ミリ秒、1 回の読み取り)");
}

}  // namespace
}  // namespace adjust
