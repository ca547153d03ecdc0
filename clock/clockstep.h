// One relative change of the wall clock, shared by the helper program and the
// window's own way of setting the clock. Header only and free of anything of
// ours but the offset arithmetic: the helper links nothing else.
#pragma once

#include <sys/timex.h>

#include <cerrno>
#include <ctime>

#include "clock/settime.h"

namespace adjust::settime {

// Moves the wall clock by `offsetMicros` from the moment the change lands, in
// one ADJ_SETOFFSET call in microseconds. ADJ_NANO is never asked for: the
// kernel would keep STA_NANO in its status for every later reader of
// adjtimex, such as an NTP daemon. The clock is read first, so that a clock
// that cannot be read is never changed. Returns 0 on success, else the errno
// value of the refusal; `readFailed` tells a clock that could not be read
// (nothing was set) from one the kernel would not set.
inline int StepRealtimeClock(long long offsetMicros, bool& readFailed) {
    readFailed = false;
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        readFailed = true;
        return errno;
    }
    const Offset offset = SplitOffset(offsetMicros);
    timex change{};
    change.modes = ADJ_SETOFFSET;
    change.time.tv_sec = static_cast<time_t>(offset.sec);
    change.time.tv_usec = static_cast<suseconds_t>(offset.usec);
    if (clock_adjtime(CLOCK_REALTIME, &change) < 0) {
        return errno;
    }
    return 0;
}

}  // namespace adjust::settime
