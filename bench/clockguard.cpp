// Preloaded into every program the benchmarks start, so that nothing they run
// can move this machine's clock even if a run went wrong: each clock-setting
// entry point of the C library refuses with EPERM, as it would for an
// unprivileged process, and never reaches the real one.
//
// It is preloaded into the floor program as well, so both carry the same
// extra library. Built without sanitizers, so it fits any build. The watcher
// looks for this library's file in a program's memory map before it trusts a
// run, since a preload the user cannot read is silently ignored.
#include <sys/time.h>
#include <sys/timex.h>

#include <cerrno>
#include <ctime>

namespace {

int Refuse() {
    errno = EPERM;
    return -1;
}

}  // namespace

extern "C" {

int clock_settime(clockid_t /*clock*/, const struct timespec* /*value*/) noexcept {
    return Refuse();
}

int settimeofday(const struct timeval* /*tv*/, const struct timezone* /*tz*/) noexcept {
    return Refuse();
}

int adjtime(const struct timeval* /*delta*/, struct timeval* /*old*/) noexcept {
    return Refuse();
}

int adjtimex(struct timex* /*buf*/) noexcept {
    return Refuse();
}

int clock_adjtime(clockid_t /*clock*/, struct timex* /*buf*/) noexcept {
    return Refuse();
}

int ntp_adjtime(struct timex* /*buf*/) noexcept {
    return Refuse();
}

}  // extern "C"
