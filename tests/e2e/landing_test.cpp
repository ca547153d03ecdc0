// Where the program's step lands within the second. A page shows its server's
// time in whole seconds: the true time is up to a second later than it reads.
// Twenty fetches of a page exactly 10 s ahead, each written at its own phase
// of the second, show how far the offset the program asks for lies from the
// true one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kAhead = 10;

// Waits until the wall clock is `phaseMs` into a second and returns it.
timespec AtPhase(int phaseMs) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long target = phaseMs * 1'000'000L;
    long wait = target - now.tv_nsec;
    if (wait < 0) {
        wait += 1'000'000'000L;
    }
    timespec pause{0, wait};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

std::string TimeOfDay(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

class Landing : public ProgramTest {};

TEST_F(Landing, AStepLandsWithinHalfASecondOfTheServersTimeWhateverThePhase) {
    struct Row {
        std::string name;
        int phaseMs;  // when the page is written, into the second
    };
    std::vector<Row> rows;
    for (int i = 0; i < 20; ++i) {
        const int phase = 25 + 50 * i;
        rows.push_back({"page written " + std::to_string(phase) + " ms into a second", phase});
    }
    std::mutex mutex;
    std::vector<double> errors;

    const auto fetch = [&](const Row& row) {
        ScriptedServer server([&row](ScriptedServer::Peer& peer) {
            const timespec now = AtPhase(row.phaseMs);
            peer.Send(
                "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
                "<script>var t = Date.parse(\"" +
                TimeOfDay(now.tv_sec + kAhead) + "\");</script>\n");
        });
        ProgramRun run({"-s"}, LoopbackSettings(server.Port()));
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        EXPECT_TRUE(run.HasLine(std::to_string(kAhead) + " 秒のずれがあります") ||
                    run.HasLine(std::to_string(kAhead - 1) + " 秒のずれがあります"))
            << run.Transcript();
        const std::vector<ClockCall> calls = run.ClockCalls();
        ASSERT_EQ(calls.size(), 1U) << run.Transcript();
        ASSERT_TRUE(calls[0].offsetUs) << run.Transcript();
        // The page is exactly kAhead seconds ahead: that is the true offset.
        const double error = static_cast<double>(*calls[0].offsetUs) / 1e6 - kAhead;
        std::printf("%s: offset %.6f s, error %+.3f s\n", row.name.c_str(),
                    static_cast<double>(*calls[0].offsetUs) / 1e6, error);
        EXPECT_LE(std::abs(error), 0.55) << run.Transcript();
        std::lock_guard lock(mutex);
        errors.push_back(error);
    };
    // Five at a time, so that a loaded machine delays no page much.
    for (std::size_t first = 0; first < rows.size(); first += 5) {
        const std::vector<Row> batch(rows.begin() + static_cast<std::ptrdiff_t>(first),
                                     rows.begin() + static_cast<std::ptrdiff_t>(first + 5));
        ForAllAtOnce(batch, fetch);
    }

    ASSERT_EQ(errors.size(), rows.size());
    double sum = 0;
    double worst = 0;
    for (const double error : errors) {
        sum += std::abs(error);
        worst = std::max(worst, std::abs(error));
    }
    const double mean = sum / static_cast<double>(errors.size());
    std::printf("landing: mean absolute error %.3f s, largest %.3f s over %zu fetches\n", mean,
                worst, errors.size());
    EXPECT_LE(mean, 0.3);
}

}  // namespace
}  // namespace e2e
