// Clock services. The real one reads and sets this machine's clocks; tests use
// FakeClock (tests/support) and never touch the real clock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace adjust {

class ClockService {
public:
    virtual ~ClockService() = default;

    // Milliseconds since system start (CLOCK_BOOTTIME, so suspend counts),
    // modulo 2^32: it wraps every 49.7 days, so differences must be taken
    // modulo 2^32 as well.
    virtual std::uint32_t TickCount() = 0;

    // The local wall-clock time of day as "HH:MM:SS" (8 characters).
    virtual std::string LocalTimeOfDay() = 0;

    // The wall clock as whole seconds since the epoch; the sub-second part is
    // dropped. A step of the local clock by N seconds is a step of this count
    // by N, so callers add their (signed) gap to it: positive moves the clock
    // forward, negative moves it back.
    virtual std::int64_t LocalSeconds() = 0;

    // Sets the wall clock to exactly `seconds` with the sub-second part zero.
    // Returns 0 on success, else the errno value of the refusal (EPERM when
    // the process lacks the right to set the clock).
    virtual int SetLocalSeconds(std::int64_t seconds) = 0;

    // The wall clock in microseconds since the epoch. By default the whole
    // seconds of LocalSeconds, with no sub-second part.
    virtual std::int64_t LocalMicros() { return LocalSeconds() * 1000000; }

    // Moves the wall clock by `offsetMicros` microseconds (positive: forward)
    // relative to the moment the change lands: a caller delayed between
    // deciding and setting never sets a stale time. Returns 0 or an errno
    // value as SetLocalSeconds does. By default the whole second that the
    // clock reads plus the offset reaches, which only clocks that cannot do
    // better (stand-ins) use.
    virtual int StepLocalMicros(std::int64_t offsetMicros) {
        const std::int64_t target = LocalMicros() + offsetMicros;
        const std::int64_t seconds = target / 1000000 - (target % 1000000 < 0 ? 1 : 0);
        return SetLocalSeconds(seconds);
    }

    // Blocks the calling thread for `ms` milliseconds; no events are handled.
    virtual void SleepMs(std::uint32_t ms) = 0;
};

// The machine's clocks.
class SystemClock final : public ClockService {
public:
    std::uint32_t TickCount() override;
    std::string LocalTimeOfDay() override;
    std::int64_t LocalSeconds() override;
    std::int64_t LocalMicros() override;
    int SetLocalSeconds(std::int64_t seconds) override;
    // One ADJ_SETOFFSET change in microseconds.
    int StepLocalMicros(std::int64_t offsetMicros) override;
    void SleepMs(std::uint32_t ms) override;
};

}  // namespace adjust
