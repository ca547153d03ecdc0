// One step of the wall clock by whole seconds, shared by the helper program
// and the window's own way of setting the clock. Header only and free of
// anything of ours but the step arithmetic: the helper links nothing else.
#pragma once

#include <sys/timex.h>

#include <cerrno>
#include <ctime>

#include "platform/settime.h"

namespace adjust::settime {

// Reads the wall clock and moves it by `step` seconds less the fraction of a
// second read, in one ADJ_SETOFFSET call. Returns 0 on success, else the errno
// value of the refusal; `readFailed` tells a clock that could not be read
// (nothing was set) from one the kernel would not set.
inline int StepRealtimeClock(long long step, bool& readFailed) {
    readFailed = false;
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        readFailed = true;
        return errno;
    }
    const Offset offset = StepOffset(step, now.tv_nsec);
    timex change{};
    change.modes = ADJ_SETOFFSET | ADJ_NANO;
    change.time.tv_sec = static_cast<time_t>(offset.sec);
    // With ADJ_NANO this field holds nanoseconds, 0..999999999.
    change.time.tv_usec = static_cast<suseconds_t>(offset.nsec);
    if (clock_adjtime(CLOCK_REALTIME, &change) < 0) {
        return errno;
    }
    return 0;
}

}  // namespace adjust::settime
