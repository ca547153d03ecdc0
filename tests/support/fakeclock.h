// A clock that tests set and advance. It never touches the machine's clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace adjust::test {

class FakeClock final : public ClockService {
public:
    // Wall clock in whole seconds since the epoch, interpreted as local time
    // in UTC for the time of day.
    std::int64_t wallSeconds = 1'700'000'000;
    std::uint32_t tick = 100'000;
    // When non-zero, SetLocalSeconds refuses with this errno value.
    int refuseWith = 0;
    // Every wall-clock value asked for, accepted or not.
    std::vector<std::int64_t> setCalls;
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

    int SetLocalSeconds(std::int64_t seconds) override {
        setCalls.push_back(seconds);
        if (refuseWith != 0) {
            return refuseWith;
        }
        wallSeconds = seconds;
        return 0;
    }

    void SleepMs(std::uint32_t ms) override {
        sleptMs += ms;
        tick += ms;
    }
};

}  // namespace adjust::test
