// What the cases that run the program have in common: the lines it writes,
// the settings that point it at a loopback port, rows run side by side with
// their timings reported, and the checks of the clock steps it asked for.
#pragma once

#include <gtest/gtest.h>
#include <sys/timex.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program.h"

namespace e2e {

inline const std::string kUrl = "http://time.test/cgi-bin/JST.pl";

// Lines of the program's log.
inline const std::string kShown = "自動実行します";
inline const std::string kConnected = "接続しました [ 127.0.0.1 ]";
inline const std::string kDisconnected = "切断されました [ 127.0.0.1 ]";
inline const std::string kElapsed = "取得に [0-9]+ ミリ秒かかりました";  // a pattern
inline const std::string kEnding = "終了します";
inline const std::string kRefused = "時刻を合わせられませんでした: ";  // a prefix
inline const std::string kSet = "時刻を合わせました";
inline const std::string kOverAMinute = "１分以上違うので自動調整しません";
inline const std::string kWithinTwo = "２秒以内の誤差なので自動調整しません";
inline const std::string kTooLate =  // a pattern
    "応答に [0-9]+ 秒かかり、ずれを確かめられないので自動調整しません";
inline const std::string kCutOff = "応答が途中で切れているので自動調整しません";

// The exit statuses of an unattended run, as the manual page lists them.
inline constexpr int kExitSet = 0;          // set, or within 2 s
inline constexpr int kExitNoTime = 10;      // no time could be read
inline constexpr int kExitGapRefused = 11;  // a minute or more, a late or cut reply
inline constexpr int kExitNotSet = 12;      // the clock could not be set

// The status that goes with the line of a run's decision (kSet, kWithinTwo,
// kOverAMinute, kCutOff, a kTooLate line, a kRefused line); kExitNoTime for
// a run that decided nothing (an empty line).
inline int StatusOfDecision(const std::string& decision) {
    if (decision.empty()) {
        return kExitNoTime;
    }
    if (decision == kSet || decision == kWithinTwo) {
        return kExitSet;
    }
    if (decision.rfind(kRefused, 0) == 0) {
        return kExitNotSet;
    }
    return kExitGapRefused;
}

// Settings that send the fetch of `url` to a loopback port: always-on,
// through the "proxy" 127.0.0.1:port, with an optional keyword line. A plain
// server there answers the absolute URL of the request line as a proxy
// would.
inline std::string LoopbackSettings(std::uint16_t port, const std::string& url = kUrl,
                                    const std::string& adjust = "0",
                                    const std::optional<std::string>& keyword = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"type", "lan"},    {"proxy", "on"}, {"host", "127.0.0.1"}, {"port", std::to_string(port)},
        {"adjust", adjust}, {"url", url}};
    if (keyword) {
        keys.emplace_back("keyword", *keyword);
    }
    return SettingsText(keys);
}

// The time page of a loopback origin, as a real proxy is asked for it.
inline std::string ProxiedUrl(std::uint16_t origin) {
    return "http://127.0.0.1:" + std::to_string(origin) + "/cgi-bin/JST.pl";
}

// The row that the current thread checks, for the timing report.
inline thread_local std::string currentRow;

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

// Within [low, high] seconds. The measured time is reported either way, so
// that a run on a slow machine shows how close it came.
inline void ExpectSeconds(double seconds, double low, double high, const std::string& what) {
    std::printf("%s%s%s: %.3f s (expected %.1f..%.1f)\n", currentRow.c_str(),
                currentRow.empty() ? "" : ": ", what.c_str(), seconds, low, high);
    EXPECT_GE(seconds, low) << what;
    EXPECT_LE(seconds, high) << what;
}

// The program steps the clock with one ADJ_SETOFFSET change in microseconds,
// without ADJ_NANO: the whole-second step plus half a second less the part of
// a second at which the page's time arrived, so that the clock lands in the
// middle of the page's second. The offset lies within half a second of the
// step: more than step - 0.5 s and at most step + 0.5 s.
inline bool ShimSawStep(const ClockCall& call, long long step) {
    if (call.name != "clock_adjtime" || !call.offsetUs || call.modes != ADJ_SETOFFSET) {
        return false;
    }
    return *call.offsetUs > step * 1'000'000 - 500'000 &&
           *call.offsetUs <= step * 1'000'000 + 500'000;
}

// The program asked for exactly one step of the wall clock by `seconds`, to
// the middle of the page's second.
inline void ExpectOneStep(const std::vector<ClockCall>& calls, long long seconds) {
    ASSERT_EQ(calls.size(), 1U);
    const ClockCall& call = calls[0];
    EXPECT_EQ(call.name, "clock_adjtime");
    EXPECT_EQ(call.clock, 0) << "CLOCK_REALTIME";
    EXPECT_TRUE(ShimSawStep(call, seconds))
        << "an offset of " << call.offsetUs.value_or(0) << " us with modes " << call.modes
        << ", expected " << seconds << " s within half a second, ADJ_SETOFFSET alone";
}

// Cases that run the program: none runs unless the shim is known to catch
// its clock setters.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ShimProblem(), "") << "the program must not be run"; }
};

}  // namespace e2e
