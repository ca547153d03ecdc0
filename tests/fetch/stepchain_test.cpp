/*
 * Checks how a clock step passes along a chain of ways until one sets the clock or fails for good,
 * and what the user is told of it. Each way answers through a callback; the chain gathers the
 * reasons and advice of those that gave way into a single line, and may add a warning after asking
 * a probe about automatic synchronisation. The exit status of an unattended run is then worked out
 * from such lines. The direct and helper ways are also run alone, to show which errors let the
 * chain go on. Clocks, kernel state and helper runs are injected, so the tests step no real clock.
 */
#include <gtest/gtest.h>
#include <sys/timex.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "clock/clockway.h"
#include "clock/directway.h"
#include "clock/grantadvice.h"
#include "clock/helperway.h"
#include "clock/kernelsync.h"
#include "fetch/adjustclock.h"
#include "fetch/runstatus.h"
#include "fetch/stepchain.h"
#include "fetch/timerequest.h"
#include "support/fakeclock.h"
#include "support/fakeways.h"

namespace adjust {
namespace {

using Kind = StepResult::Kind;
using test::FakeWay;

// The opening of a failure line. The reasons follow, joined by 。, and then, if a way gave any, the
// advice after 対処:. The exit status test builds failure lines from it too.
const std::string kFailed = "時刻を合わせられませんでした: ";

// Collects what one step reports. The callback writes to a local vector, so this suits only ways
// that answer before StepBy returns; the test with a held answer keeps a vector of its own.
std::vector<std::string> RunChain(StepChain& chain, long long offsetMicros,
                                  bool unattended = false) {
    std::vector<std::string> lines;
    chain.StepBy({offsetMicros, unattended},
                 [&lines](const std::string& line) { lines.push_back(line); });
    return lines;
}

// Ways after the deciding one are mostly scripted to succeed, so a chain that went on past a final
// failure would report the clock as set instead of the expected line.
TEST(StepChain, TriesTheNextWayOnlyWhenOneGivesWay) {
    struct Row {
        const char* name;
        // A Next result carries a reason and perhaps advice, and passes the step on; Set and Fail
        // end it. With A giving way with "do a" and B failing, the line holds both reasons and
        // still offers "do a".
        std::vector<StepResult> results;  // of the first, second and third way
        std::size_t tried;                // how many ways were asked
        std::string line;
    };
    const StepResult set{Kind::Set, {}, {}, false};
    const Row rows[] = {
        {"the process may set the clock", {set, set, set}, 1, kClockSetLine},
        {"the helper sets it", {FakeWay::Next("A"), set, set}, 2, kClockSetLine},
        {"the desktop service sets it",
         {FakeWay::Next("A"), FakeWay::Next("B", "do b"), set},
         3,
         kClockSetLine},
        {"every way gives way",
         {FakeWay::Next("A"), FakeWay::Next("B", "do b"), FakeWay::Next("C", "do c")},
         3,
         kFailed + "A。B。C。対処: do b。または do c"},
        {"a final failure stops the chain", {FakeWay::Fail("A"), set, set}, 1, kFailed + "A"},
        {"a failure after giving way keeps the earlier advice",
         {FakeWay::Next("A", "do a"), FakeWay::Fail("B"), set},
         2,
         kFailed + "A。B。対処: do a"},
        {"the same advice is given once",
         {FakeWay::Next("A", "same"), FakeWay::Next("B", "same"), FakeWay::Next("C")},
         3,
         kFailed + "A。B。C。対処: same"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWay ways[3];
        for (int i = 0; i < 3; ++i) {
            ways[i].result = row.results[static_cast<std::size_t>(i)];
        }
        // The chain gets pointers to the ways and asks them in this order, so they must outlive
        // it.
        StepChain chain({&ways[0], &ways[1], &ways[2]});
        EXPECT_EQ(RunChain(chain, -7'250'000), std::vector<std::string>{row.line});
        for (std::size_t i = 0; i < 3; ++i) {
            // Besides checking the count, this guards the index below: a way that was not reached
            // has no request to look at.
            ASSERT_EQ(ways[i].requests.size(), i < row.tried ? 1U : 0U) << "way " << i;
            if (i < row.tried) {
                // The offset reaches every way that is asked with its sign and microseconds
                // unchanged, here 7.25 seconds back.
                EXPECT_EQ(ways[i].requests[0].offsetMicros, -7'250'000);
            }
        }
    }
}

// A way may keep the callback and answer after StepBy has returned. The chain must then hold the
// reasons gathered so far for each step separately, as two steps can be waiting at once.
TEST(StepChain, ALateAnswerIsReportedWhenItComes) {
    FakeWay direct;
    FakeWay desktop;
    direct.result = FakeWay::Next("A");
    desktop.holds = true;
    StepChain chain({&direct, &desktop});
    std::vector<std::string> lines;
    chain.StepBy({5'000'000, false}, [&lines](const std::string& line) { lines.push_back(line); });
    // The first way has already given way, but that alone is not reported: the outcome is still
    // open.
    EXPECT_TRUE(lines.empty());
    ASSERT_EQ(desktop.pending.size(), 1U);
    EXPECT_FALSE(desktop.requests[0].unattended);

    // A second step while the first waits: both are answered, each once.
    chain.StepBy({6'000'000, false},
                 [&lines](const std::string& line) { lines.push_back(line + " #2"); });
    // Releases the older step with the result the way has now, which is Set. The result is changed
    // before the second release, so the two answers differ and a mix-up would show in the lines.
    desktop.Release();
    desktop.result = FakeWay::Fail("no");
    desktop.Release();
    // The second line names A once: the reason from the first step has not leaked into it.
    EXPECT_EQ(lines, (std::vector<std::string>{kClockSetLine, kFailed + "A。no #2"}));
}

TEST(StepChain, WarnsOnceAfterTheOutcomeWhenSynchronisationIsActive) {
    struct Row {
        const char* name;
        bool active;
        StepResult last;
        std::vector<std::string> lines;
        // How often the probe is asked. It is 0 when the failure itself already blames
        // synchronisation, which the second argument of Fail marks; a warning would only repeat
        // it.
        std::size_t questions;
    };
    const Row rows[] = {
        {"set, sync active",
         true,
         {Kind::Set, {}, {}, false},
         {kClockSetLine, kAutoSyncWarning},
         1},
        {"set, sync off", false, {Kind::Set, {}, {}, false}, {kClockSetLine}, 1},
        {"refused for another reason, sync active",
         true,
         FakeWay::Fail("X"),
         {kFailed + "X", kAutoSyncWarning},
         1},
        {"refused because sync is active: said once",
         true,
         FakeWay::Fail("S", true),
         {kFailed + "S"},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWay way;
        way.result = row.last;
        test::FakeProbe probe;
        probe.active = row.active;
        StepChain chain({&way}, &probe);
        EXPECT_EQ(RunChain(chain, 4, true), row.lines);
        ASSERT_EQ(probe.asked.size(), row.questions);
        if (row.questions != 0) {
            // The probe is told that the run is unattended, taken from the request given to the
            // chain.
            EXPECT_TRUE(probe.asked[0]) << "the probe waits in unattended use";
        }
    }
}

// A step makes the kernel forget its synchronisation (it sets STA_UNSYNC):
// the kernel is read before the first way runs, and when it was synchronised
// the warning comes without asking the bus.
TEST(StepChain, ReadsTheKernelsStateBeforeTheStep) {
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced);
        std::vector<std::string> events;
        FakeWay way;
        test::FakeProbe bus;
        // The bus reports no synchronisation, so a warning in this test can come only from the
        // kernel's state.
        bus.active = false;
        KernelSyncProbe kernel(
            [&] {
                // The way records a request when it is asked, so an empty list proves that the
                // step has not begun. The single expected event also shows that the kernel is read
                // only once.
                events.emplace_back(way.requests.empty() ? "read before" : "read after");
                return synced ? KernelClockState{TIME_OK, STA_PLL, 30'000}
                              : KernelClockState{TIME_ERROR, STA_UNSYNC, 16'000'000};
            },
            &bus);
        StepChain chain({&way}, &kernel);
        const std::vector<std::string> lines = RunChain(chain, 4'000'000, true);
        EXPECT_EQ(events, std::vector<std::string>{"read before"});
        if (synced) {
            EXPECT_EQ(lines, (std::vector<std::string>{kClockSetLine, kAutoSyncWarning}));
            EXPECT_TRUE(bus.asked.empty());
        } else {
            // An unsynchronised kernel does not settle the matter, so the question goes on to the
            // bus, which answers no.
            EXPECT_EQ(lines, std::vector<std::string>{kClockSetLine});
            EXPECT_EQ(bus.asked.size(), 1U) << "then timedated, after the step";
        }
    }
}

// The exit status of an unattended run follows the lines that decide.
TEST(StatusAfterLine, TheDecidingLinesSetIt) {
    const std::pair<std::string, int> lines[] = {
        {"自動実行します", kExitNoTime},
        {"取得に 12 ミリ秒かかりました", kExitNoTime},
        {"Server 12:00:00", kExitNoTime},
        {"3 秒のずれがあります", kExitNoTime},
        {kClockSetLine, kExitClockSet},
        {kWithinTwoSecondsLine, kExitClockSet},
        {"１分以上違うので自動調整しません", kExitGapRefused},
        {kReplyCutLine, kExitGapRefused},
        {TooLateLine(2500), kExitGapRefused},
        // No time was there: the proxy's own reply, a time cut or stitched.
        {kProxyLoginLine, kExitNoTime},
        {kProxyFailedLine, kExitNoTime},
        {kEndsInTimeLine, kExitNoTime},
        {kStitchedLine, kExitNoTime},
        {kFailed + "Operation not permitted", kExitNotSet},
        {kAutoSyncWarning, kExitNoTime},
        {kEndOfRunLine, kExitNoTime},
    };
    // Starting from kExitNoTime, a row expecting that same value cannot tell a line that decides
    // it from one that decides nothing; the next loop covers the latter.
    for (const auto& [line, status] : lines) {
        EXPECT_EQ(StatusAfterLine(kExitNoTime, line), status) << line;
    }
    // A line that decides nothing keeps what was decided.
    for (const int status : {kExitClockSet, kExitGapRefused, kExitNotSet}) {
        EXPECT_EQ(StatusAfterLine(status, kAutoSyncWarning), status);
        EXPECT_EQ(StatusAfterLine(status, kEndOfRunLine), status);
    }
    // A later deciding line replaces an earlier one: a failure after a successful step leaves
    // kExitNotSet.
    EXPECT_EQ(StatusAfterLine(kExitClockSet, kFailed + "x"), kExitNotSet);
    const int statuses[] = {kExitClockSet, kExitNoTime, kExitGapRefused, kExitNotSet};
    for (const int status : statuses) {
        // The statuses must stay 0 or within 8 to 63; a new one belongs in the list above to be
        // held to that.
        EXPECT_TRUE(status == 0 || (status > 7 && status < 64)) << status;
    }
}

// EPERM passes the step on, since another way may hold the right that this process lacks. EINVAL
// ends the chain.
TEST(DirectWay, OnlyAMissingRightLetsTheNextWayTry) {
    const std::pair<int, Kind> cases[] = {
        {0, Kind::Set}, {EPERM, Kind::TryNext}, {EINVAL, Kind::Failed}};
    for (const auto& [error, kind] : cases) {
        SCOPED_TRACE(error);
        test::FakeClock clock;
        clock.refuseWith = error;
        DirectWay way(clock);
        StepResult got;
        way.Step({-11'750'000, false}, [&got](StepResult r) { got = std::move(r); });
        EXPECT_EQ(got.kind, kind);
        // The clock is called once with the signed offset even when it refuses: the way does not
        // try again.
        EXPECT_EQ(clock.stepCalls, std::vector<std::int64_t>{-11'750'000}) << "one relative change";
    }
}

TEST(HelperWay, ReadsTheHelpersEnd) {
    // The space in the path makes the setcap advice need quotes, so that the command can be pasted
    // into a shell as it stands.
    const std::string path = "/opt/my tools/adjust-settime";
    const std::string setcap = "setcap cap_sys_time+ep '/opt/my tools/adjust-settime'";
    struct Row {
        const char* name;
        // As the rows use it: the error on starting, whether the helper exited by itself, its exit
        // code or the signal that ended it, whether it hung, and a path that others can change.
        HelperRun run;
        Kind kind;
        std::string reason;  // a part of it
        std::string advice;  // a part of it; empty: none
    };
    // A helper that could not start, or lacks the capability (exit code 4), lets the next way try;
    // one that ran and ended badly otherwise is final. Two pairs differ in one field only: SIGKILL
    // with the hung flag reads as not ending, and EPERM with a path blames that path instead of
    // the capability.
    const Row rows[] = {
        {"set", {0, true, 0, false, {}}, Kind::Set, "", ""},
        {"not installed", {ENOENT, false, 0, false, {}}, Kind::TryNext, "がありません", setcap},
        {"not in the group",
         {EACCES, false, 0, false, {}},
         Kind::TryNext,
         "実行する権限がありません",
         "グループ"},
        {"allowed, but the capability cannot take effect here",
         {EPERM, false, 0, false, {}},
         Kind::TryNext,
         "ここでは効きません",
         "すでに実行を許されています"},
        {"cannot start", {ENOEXEC, false, 0, false, {}}, Kind::TryNext, "起動できません", ""},
        {"no capability",
         {0, true, 4, false, {}},
         Kind::TryNext,
         "cap_sys_time がありません",
         setcap},
        {"bad argument", {0, true, 2, false, {}}, Kind::Failed, "引数を拒否しました", ""},
        {"clock unreadable", {0, true, 3, false, {}}, Kind::Failed, "時計を読めませんでした", ""},
        {"kernel refused", {0, true, 5, false, {}}, Kind::Failed, "システムが拒否しました", ""},
        {"unknown status", {0, true, 1, false, {}}, Kind::Failed, "終了コード 1", ""},
        {"killed",
         {0, false, SIGKILL, false, {}},
         Kind::Failed,
         "異常終了しました (シグナル 9)",
         ""},
        {"hung", {0, false, SIGKILL, true, {}}, Kind::Failed, "終わりません", ""},
        {"open to others",
         {EPERM, false, 0, false, "/srv/shared"},
         Kind::TryNext,
         "を実行しません: /srv/shared はほかのアカウントも変更できます",
         "書き込めないときだけ"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<std::string, long long>> calls;
        HelperWay way(
            path,
            [&](const std::string& p, long long offsetMs) {
                calls.emplace_back(p, offsetMs);
                return row.run;
            },
            nullptr, [] { return CapabilityScope{}; });
        StepResult got;
        way.Step({-59'499'600, true}, [&got](StepResult r) { got = std::move(r); });
        // -59,499.6 ms becomes -59500, where cutting off the fraction would give -59499. The
        // helper is run once per step.
        EXPECT_EQ(calls, (std::vector<std::pair<std::string, long long>>{{path, -59500}}))
            << "the offset in milliseconds, rounded";
        EXPECT_EQ(got.kind, row.kind);
        // An empty expected reason is found in any text, so the "set" row checks nothing here.
        // Advice is stricter: an empty one must be matched exactly.
        EXPECT_NE(got.reason.find(row.reason), std::string::npos) << got.reason;
        if (row.advice.empty()) {
            EXPECT_EQ(got.advice, "");
        } else {
            EXPECT_NE(got.advice.find(row.advice), std::string::npos) << got.advice;
        }
        // The same end in the system service: nothing is granted to its
        // transient user, by name or otherwise.
        HelperWay service(
            path, [&](const std::string&, long long) { return row.run; }, nullptr,
            [] {
                return CapabilityScope{true, true};
            });
        service.Step({-59'499'600, true}, [&got](StepResult r) { got = std::move(r); });
        // The scope may change the advice but not the kind, so the chain goes on or stops just as
        // it does outside the service.
        EXPECT_EQ(got.kind, row.kind);
        EXPECT_EQ(got.advice.find("usermod"), std::string::npos) << got.advice;
        EXPECT_EQ(got.advice.find(CurrentUserName() + " "), std::string::npos) << got.advice;
    }
}

// A plain path stays as it is; a space, quote, dollar sign or non-ASCII letter puts the whole word
// in single quotes. A quote inside closes them, adds an escaped quote and opens them again. An
// empty text becomes '' so that it still counts as a word.
TEST(ShellWord, QuotesWhatAShellWouldSplitOrExpand) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/bin/adjust-settime", "/usr/local/bin/adjust-settime"},
        {"/opt/a b/x", "'/opt/a b/x'"},
        {"/opt/it's/x", "'/opt/it'\\''s/x'"},
        {"/opt/$HOME/x", "'/opt/$HOME/x'"},
        {"/opt/時刻/x", "'/opt/時刻/x'"},
        {"", "''"},
    };
    for (const auto& [text, word] : cases) {
        EXPECT_EQ(ShellWord(text), word) << text;
    }
}

}  // namespace
}  // namespace adjust
