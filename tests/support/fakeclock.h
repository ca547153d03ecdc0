// A clock that tests set and advance. It never touches the machine's clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "clock/clock.h"

namespace adjust::test {

class FakeClock final : public ClockService {
public:
    // Wall clock in whole seconds since the epoch, interpreted as local time
    // in UTC for the time of day, and its part of a second (0..999999).
    std::int64_t wallSeconds = 1'700'000'000;
    std::int64_t wallMicros = 0;
    std::uint32_t tick = 100'000;
    // When non-zero, every change of the clock is refused with this errno value.
    int refuseWith = 0;
    // Every wall-clock value asked for, accepted or not: for a relative
    // change, the whole second it would land in.
    std::vector<std::int64_t> setCalls;
    // The offset of every relative change asked for, in microseconds.
    std::vector<std::int64_t> stepCalls;
    std::uint32_t sleptMs = 0;

    void SetTimeOfDay(int h, int m, int s) {
        const std::int64_t day = wallSeconds - (wallSeconds % 86400);
        wallSeconds = day + h * 3600 + m * 60 + s;
    }

    std::uint32_t TickCount() override { return tick; }

    std::string LocalTimeOfDay() override {
        const std::int64_t t = ((wallSeconds % 86400) + 86400) % 86400;
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(t / 3600),
                      static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
        return text;
    }

    std::int64_t LocalSeconds() override { return wallSeconds; }

    // Wraps instead of overflowing for a wall clock beyond any calendar, as
    // fuzzers set it; LocalSeconds stays exact.
    std::int64_t LocalMicros() override {
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(wallSeconds) * 1'000'000U +
                                         static_cast<std::uint64_t>(wallMicros));
    }

    int StepLocalMicros(std::int64_t offsetMicros) override {
        stepCalls.push_back(offsetMicros);
        const std::int64_t target = LocalMicros() + offsetMicros;
        const std::int64_t seconds = target / 1'000'000 - (target % 1'000'000 < 0 ? 1 : 0);
        setCalls.push_back(seconds);
        if (refuseWith != 0) {
            return refuseWith;
        }
        wallSeconds = seconds;
        wallMicros = target - seconds * 1'000'000;
        return 0;
    }

    int SetLocalSeconds(std::int64_t seconds) override {
        setCalls.push_back(seconds);
        if (refuseWith != 0) {
            return refuseWith;
        }
        wallSeconds = seconds;
        wallMicros = 0;
        return 0;
    }

    void SleepMs(std::uint32_t ms) override {
        sleptMs += ms;
        tick += ms;
    }
};

}  // namespace adjust::test
