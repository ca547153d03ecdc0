/*
 * Checks, from tables of hand-worked rows, how several clock-offset intervals are reduced to one
 * agreed interval, how a single step is picked from it, and how an offset in microseconds becomes
 * whole seconds. The three functions are tested apart, each with literal inputs, so a failure in
 * one does not hide behind another. No state is shared between the tests, and their order does not
 * matter.
 */
#include "measure/agreement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace adjust {
namespace {

constexpr std::int64_t kS = kMicrosPerSecond;

using Intervals = std::vector<std::optional<OffsetInterval>>;

TEST(FindAgreement, TheNarrowestIntervalAMajorityShares) {
    // An empty interval is a server that gave none. It still counts towards the total that the
    // majority is taken of: one answer out of two agrees on nothing, two out of three do. The
    // count is the largest number of intervals that overlap, kept even when nothing is agreed, and
    // the flags are then all false, one per input in input order.
    struct Row {
        std::string name;
        Intervals intervals;
        std::optional<OffsetInterval> agreed;
        std::vector<bool> truechimer;
        std::size_t count;
    };
    // Each is 4'000 microseconds wide and they lie 40 s or more apart, so no two of the three can
    // overlap.
    const OffsetInterval truth{10 * kS, 10 * kS + 4'000};
    const OffsetInterval liar{50 * kS, 50 * kS + 4'000};
    const OffsetInterval otherLiar{-30 * kS, -30 * kS + 4'000};
    // The agreed interval runs from the highest lower end to the lowest upper end of those that
    // share it: 50 and 60 in the nested row. Ends are inclusive, so touching at 5 gives {5, 5}.
    const std::vector<Row> rows = {
        {"one server", {truth}, truth, {true}, 1},
        {"two that overlap",
         {OffsetInterval{0, 10}, OffsetInterval{5, 20}},
         OffsetInterval{5, 10},
         {true, true},
         2},
        {"two that do not",
         {OffsetInterval{0, 10}, OffsetInterval{11, 20}},
         std::nullopt,
         {false, false},
         1},
        {"two, one silent", {truth, std::nullopt}, std::nullopt, {false, false}, 1},
        {"liar first", {liar, truth, truth}, truth, {false, true, true}, 2},
        {"liar between", {truth, liar, truth}, truth, {true, false, true}, 2},
        {"liar last", {truth, truth, liar}, truth, {true, true, false}, 2},
        {"two liars that disagree",
         {liar, truth, otherLiar},
         std::nullopt,
         {false, false, false},
         1},
        {"two liars that agree", {liar, truth, liar}, liar, {true, false, true}, 2},
        {"three, one silent, two agree",
         {truth, std::nullopt, truth},
         truth,
         {true, false, true},
         2},
        {"three, two silent",
         {std::nullopt, truth, std::nullopt},
         std::nullopt,
         {false, false, false},
         1},
        // Wide and narrow: the agreed interval is what all of them allow.
        {"nested",
         {OffsetInterval{0, 100}, OffsetInterval{40, 60}, OffsetInterval{50, 90}},
         OffsetInterval{50, 60},
         {true, true, true},
         3},
        {"touching ends",
         {OffsetInterval{0, 5}, OffsetInterval{5, 9}, OffsetInterval{5, 5}},
         OffsetInterval{5, 5},
         {true, true, true},
         3},
        // Two separate stretches each shared by two of three: no one answer.
        {"a tie",
         {OffsetInterval{0, 100}, OffsetInterval{0, 10}, OffsetInterval{90, 100}},
         std::nullopt,
         {false, false, false},
         2},
        {"four, two and two",
         {truth, liar, truth, liar},
         std::nullopt,
         {false, false, false, false},
         2},
        {"five, three agree",
         {liar, truth, otherLiar, truth, truth},
         truth,
         {false, true, false, true, true},
         3},
        {"none", {}, std::nullopt, {}, 0},
        {"the whole range",
         {OffsetInterval{std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()},
          truth},
         truth,
         {true, true},
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Agreement agreement = FindAgreement(row.intervals);
        EXPECT_EQ(agreement.agreed, row.agreed);
        EXPECT_EQ(agreement.truechimer, row.truechimer);
        EXPECT_EQ(agreement.count, row.count);
    }
}

TEST(ChooseStep, TheCentreOrWhenSlowThePointNearestZero) {
    struct Row {
        std::string name;
        OffsetInterval agreed;
        bool slow;
        std::int64_t expected;
    };
    // With slow set, the result is the point of the interval nearest zero. From -1 s to 3 s that
    // is 0, where the centre would be 1 s.
    const std::vector<Row> rows = {
        {"ahead", {10 * kS, 10 * kS + 200'000}, false, 10 * kS + 100'000},
        {"behind", {-10 * kS - 200'000, -10 * kS}, false, -10 * kS - 100'000},
        {"slow, ahead: the lower end", {10 * kS, 11 * kS}, true, 10 * kS},
        {"slow, behind: the upper end", {-11 * kS, -10 * kS}, true, -10 * kS},
        {"slow, across zero: no step", {-kS, 3 * kS}, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ChooseStep(row.agreed, row.slow), row.expected);
    }
}

TEST(RoundToSeconds, HalvesGoAwayFromZero) {
    // At the extremes the remainder exceeds half a second, so the quotient moves one further from
    // zero. Adding the half before dividing would overflow there.
    const std::vector<std::pair<std::int64_t, std::int64_t>> rows = {
        {0, 0},
        {499'999, 0},
        {500'000, 1},
        {-499'999, 0},
        {-500'000, -1},
        {2'499'999, 2},
        {-2'500'000, -3},
        {59'600'000, 60},
        {-60'400'000, -60},
        {std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::int64_t>::max() / kS + 1},
        {std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::min() / kS - 1},
    };
    for (const auto& [offset, seconds] : rows) {
        // The offset is printed because these rows have no name to trace.
        EXPECT_EQ(RoundToSeconds(offset), seconds) << offset;
    }
}

}  // namespace
}  // namespace adjust
