/*
 * Checks the arithmetic that narrows down how far a server's clock is ahead of the local one when
 * the server tells its time in whole seconds. ReadingInterval turns one reading into a closed
 * interval of possible offsets, Intersect combines two intervals, and NextSendInstant picks the
 * local time at which the next request cuts the current interval in half. The tables pin each step
 * by itself, the limits of the 64-bit range included; the last test runs the steps as a loop
 * against a simulated server.
 */
#include "measure/offsetinterval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace adjust {
namespace {

constexpr std::int64_t kS = kMicrosPerSecond;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// For server second n the offset lies between n*kS - arrival and (n + 1)*kS - sent, because the
// server read its clock somewhere between the two instants and somewhere within that second.
// "server behind" gives 90 - 100.3 = -10.3 s and 91 - 100.2 = -9.2 s. A bound that does not fit 64
// bits yields no interval instead of a wrapped one.
TEST(ReadingInterval, BoundsTheOffsetByTheRequestAndTheArrival) {
    struct Row {
        std::string name;
        Reading reading;
        std::optional<OffsetInterval> expected;
    };
    const std::vector<Row> rows = {
        // Sent at 100.2 s, second 110 arrived at 100.3 s: theta in [9.7, 10.8].
        {"server ahead",
         {100 * kS + 200'000, 110, 100 * kS + 300'000},
         OffsetInterval{9 * kS + 700'000, 10 * kS + 800'000}},
        {"server behind",
         {100 * kS + 200'000, 90, 100 * kS + 300'000},
         OffsetInterval{-10 * kS - 300'000, -9 * kS - 200'000}},
        // No delay at all: exactly the server's second is open.
        {"no delay", {5 * kS, 5, 5 * kS}, OffsetInterval{0, kS}},
        {"before the epoch", {-2 * kS, -2, -2 * kS + 1}, OffsetInterval{-1, kS}},
        {"arrived before it was sent", {10, 0, 9}, std::nullopt},
        {"server second too large", {0, kMax / kS + 1, 0}, std::nullopt},
        {"server second too small", {0, kMin / kS - 1, 0}, std::nullopt},
        {"lower bound past the limit", {kMin + 1, -(kMax / kS), kMax}, std::nullopt},
        {"upper bound past the limit", {kMin, kMax / kS, kMin + 1}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReadingInterval(row.reading), row.expected);
    }
}

TEST(Intersect, KeepsWhatBothAllowAndFindsDisagreement) {
    struct Row {
        OffsetInterval a, b;
        std::optional<OffsetInterval> expected;
    };
    const std::vector<Row> rows = {
        {{0, 10}, {5, 20}, OffsetInterval{5, 10}},
        {{5, 20}, {0, 10}, OffsetInterval{5, 10}},
        {{0, 10}, {2, 3}, OffsetInterval{2, 3}},
        {{0, 10}, {10, 20}, OffsetInterval{10, 10}},  // closed: they touch
        {{0, 10}, {11, 20}, std::nullopt},
        {{kMin, kMax}, {kMin, kMin}, OffsetInterval{kMin, kMin}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Intersect(row.a, row.b), row.expected);
    }
}

// The full range is 2^64 - 1 wide, which Width caps at kMax. Centre rounds towards minus infinity,
// not towards zero: -3 and -2 sum to -5 and give -3, while 2 and 9 give 5.
TEST(OffsetInterval, WidthAndCentreNeverOverflow) {
    EXPECT_EQ((OffsetInterval{kMin, kMax}.Width()), kMax);
    EXPECT_EQ((OffsetInterval{kMin, kMax}.Centre()), -1);
    EXPECT_EQ((OffsetInterval{kMax - 1, kMax}.Centre()), kMax - 1);
    EXPECT_EQ((OffsetInterval{kMin, kMin + 1}.Centre()), kMin);
    EXPECT_EQ((OffsetInterval{-3, -2}.Centre()), -3);
    EXPECT_EQ((OffsetInterval{-3, 3}.Centre()), 0);
    EXPECT_EQ((OffsetInterval{2, 9}.Centre()), 5);
    EXPECT_EQ((OffsetInterval{-9, -2}.Centre()), -6);
    EXPECT_EQ((OffsetInterval{4, 4}.Width()), 0);
}

// The result is the first N*kS - centre - delay, for a whole N, that is not before earliest. In
// "server behind" the centre is -3.3 s, so N = 47 gives 50.3 s.
TEST(NextSendInstant, PutsTheServersSecondEdgeAtTheCentre) {
    struct Row {
        std::string name;
        OffsetInterval current;
        std::int64_t earliest;
        std::int64_t delay;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Row> rows = {
        // Centre 10.25 s: the edge of server second N is at local N - 10.25 s.
        {"next edge", {10 * kS, 10 * kS + 500'000}, 100 * kS, 0, 100 * kS + 750'000},
        {"edge exactly now",
         {10 * kS, 10 * kS + 500'000},
         100 * kS + 750'000,
         0,
         100 * kS + 750'000},
        {"edge just passed",
         {10 * kS, 10 * kS + 500'000},
         100 * kS + 750'001,
         0,
         101 * kS + 750'000},
        // The request must leave one delay early to be read at the edge.
        {"one-way delay", {10 * kS, 10 * kS + 500'000}, 100 * kS, 100'000, 100 * kS + 650'000},
        {"delay past the edge",
         {10 * kS, 10 * kS + 500'000},
         100 * kS + 700'000,
         100'000,
         101 * kS + 650'000},
        {"server behind", {-3 * kS - 400'000, -3 * kS - 200'000}, 50 * kS, 0, 50 * kS + 300'000},
        {"negative instants", {0, 0}, -kS - 1, 0, -kS},
        {"a negative delay counts as none", {0, 200'000}, 7 * kS + 1, -5, 7 * kS + 900'000},
        {"too late to fit", {0, 0}, kMax - 10, 0, std::nullopt},
        {"too large a delay", {0, 0}, 0, kMax, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(NextSendInstant(row.current, row.earliest, row.delay), row.expected);
    }
}

// Bisection against a simulated server with a known offset and a fixed path:
// every interval holds the truth, and each reading about halves the interval
// until the path's delay is all that is left.
TEST(NextSendInstant, BisectionHalvesTheIntervalAroundTheTruth) {
    struct Row {
        std::string name;
        std::int64_t theta;
        std::int64_t out;   // request to the server's reading
        std::int64_t back;  // the reading to the arrival
        std::int64_t widthAfterEight;
    };
    // A request sent at N*kS - centre - trip/2 cuts the interval at centre - trip/2 or centre +
    // trip/2, so a width W becomes W/2 + trip/2. The first width is kS + trip; seven cuts bring
    // the part above the trip from kS down to kS/128, and the 1 allows for rounding. Only the
    // round trip counts, which is why the lopsided path converges too.
    const std::vector<Row> rows = {
        {"no delay", 10 * kS + 337'123, 0, 0, kS / 128 + 1},
        {"behind, no delay", -7 * kS - 999'999, 0, 0, kS / 128 + 1},
        {"100 ms each way", 3 * kS + 123'456, 100'000, 100'000, 200'000 + kS / 128 + 1},
        {"held back 300 ms", 40 * kS + 500'000, 0, 300'000, 300'000 + kS / 128 + 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto read = [&row](std::int64_t sent) {
            const std::int64_t at = sent + row.out;
            const std::int64_t server = at + row.theta;
            // Division truncates towards zero, so a negative remainder takes one more off: -1
            // microsecond belongs to second -1, not 0.
            const std::int64_t second = server / kS - (server % kS < 0 ? 1 : 0);
            return Reading{sent, second, at + row.back};
        };
        std::int64_t now = 1'000'000 * kS + 123;
        std::optional<OffsetInterval> interval = ReadingInterval(read(now));
        ASSERT_TRUE(interval);
        for (int i = 1; i < 8; ++i) {
            const auto send = NextSendInstant(*interval, now, (row.out + row.back) / 2);
            ASSERT_TRUE(send);
            ASSERT_GE(*send, now);
            // Edges are one second apart, so the first one at or after now is less than kS away.
            ASSERT_LT(*send, now + kS);
            const auto next = ReadingInterval(read(*send));
            ASSERT_TRUE(next);
            interval = Intersect(*interval, *next);
            ASSERT_TRUE(interval);
            EXPECT_TRUE(interval->Contains(row.theta)) << i;
            now = *send + row.out + row.back;
        }
        EXPECT_LE(interval->Width(), row.widthAfterEight);
    }
}

}  // namespace
}  // namespace adjust
