#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "clock/clockstep.h"
#include "clock/settime.h"

namespace adjust {

std::uint32_t SystemClock::TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // Unsigned arithmetic: the product wraps modulo 2^64 and the cast keeps the
    // low 32 bits, which is the wrapping millisecond counter we promise.
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000U +
                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000U;
    return static_cast<std::uint32_t>(ms);
}

std::string SystemClock::LocalTimeOfDay() {
    // The same clock as LocalSeconds and LocalMicros: time() reads a coarser
    // one that can still show the last second for a few milliseconds after
    // they have moved on, which would date an arrival before it came.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::time_t now = ts.tv_sec;
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    // Three two-digit fields always fit; the count is not needed.
    (void)std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                        local.tm_sec);
    return text;
}

std::int64_t SystemClock::LocalSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

std::int64_t SystemClock::LocalMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int SystemClock::SetLocalSeconds(std::int64_t seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = 0;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        return errno;
    }
    return 0;
}

int SystemClock::StepLocalMicros(std::int64_t offsetMicros) {
    bool readFailed = false;
    return settime::StepRealtimeClock(offsetMicros, readFailed);
}

void SystemClock::SleepMs(std::uint32_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000U);
    ts.tv_nsec = static_cast<long>(ms % 1000U) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace adjust
