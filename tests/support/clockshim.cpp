// Preloaded into the program under test (LD_PRELOAD) so that it can never move
// this machine's clock. Every clock-setting entry point of the C library is
// replaced by one that only appends a line to the file named by
// ADJUST_TEST_CLOCK_LOG and then reports failure with EPERM, as an
// unprivileged process would see it; with ADJUST_TEST_CLOCK_RESULT=ok it
// reports success instead, still without touching the clock. A relative
// change (ADJ_SETOFFSET) is logged as its target from now, and also as the
// whole offset in microseconds (offset_us) with the modes asked for. A read
// of the kernel's synchronisation state (adjtimex with modes 0) is answered
// with a state of the test's choosing, ADJUST_TEST_CLOCK_SYNC (below).
//
// With ADJUST_TEST_CLOCK_PAUSE_MS=N, the first reading of the wall clock
// (clock_gettime of CLOCK_REALTIME) in the process returns its value and then
// sleeps N ms before returning, as a program stopped or not scheduled between
// reading the clock and setting it would be; later readings do not pause.
//
// What must stay true: no function here ever reaches a real clock setter (no
// dlsym(RTLD_NEXT); the only system call made directly reads the clock), and the caller's errno is
// left as it was on success and is EPERM on refusal. The library is built without sanitizers so
// that it can be preloaded into sanitized and plain programs alike.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Seconds and nanoseconds of the wall clock now, for the delta in the log.
// Read straight from the kernel, since clock_gettime is replaced below.
int ReadClock(clockid_t clock_id, timespec* tp) {
    return static_cast<int>(syscall(SYS_clock_gettime, clock_id, tp));
}

timespec Now() {
    timespec now{};
    ReadClock(CLOCK_REALTIME, &now);
    return now;
}

std::atomic<bool> paused{false};

void PauseOnce() {
    const char* text = std::getenv("ADJUST_TEST_CLOCK_PAUSE_MS");
    if (text == nullptr || *text == '\0' || paused.exchange(true)) {
        return;
    }
    const long ms = std::strtol(text, nullptr, 10);
    if (ms <= 0 || ms > 60'000) {
        return;
    }
    timespec pause{ms / 1000, (ms % 1000) * 1'000'000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool Succeeds() {
    const char* result = std::getenv("ADJUST_TEST_CLOCK_RESULT");
    return result != nullptr && std::strcmp(result, "ok") == 0;
}

// Appends one line, written with a single write() so that lines of
// concurrent callers never interleave.
void Record(const char* line, int length) {
    const char* path = std::getenv("ADJUST_TEST_CLOCK_LOG");
    if (path == nullptr || *path == '\0' || length <= 0) {
        return;
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    const ssize_t written = write(fd, line, static_cast<size_t>(length));
    static_cast<void>(written);
    close(fd);
}

// Logs one call that asked to set the clock to `target` seconds (has_target)
// or that changed the clock some other way, and returns the call's result.
// `extra`, when given, ends the line (the offset of an ADJ_SETOFFSET change).
int Refuse(const char* name, long long clock_id, bool has_target, long long target_sec,
           long long target_nsec, long long modes, const char* extra = "") {
    const int saved = errno;
    const timespec now = Now();
    char line[256];
    int length = 0;
    if (has_target) {
        // The subtraction cannot overflow: both values are clock seconds
        // (a 64-bit time_t), far from the limits, or the caller's own value
        // clamped below.
        const long long clamped = target_sec > 1'000'000'000'000LL    ? 1'000'000'000'000LL
                                  : target_sec < -1'000'000'000'000LL ? -1'000'000'000'000LL
                                                                      : target_sec;
        length = std::snprintf(line, sizeof line,
                               "%s clock=%lld sec=%lld nsec=%lld delta=%lld now_nsec=%ld%s\n", name,
                               clock_id, target_sec, target_nsec,
                               clamped - static_cast<long long>(now.tv_sec), now.tv_nsec, extra);
    } else {
        length =
            std::snprintf(line, sizeof line, "%s clock=%lld modes=%lld\n", name, clock_id, modes);
    }
    if (length >= static_cast<int>(sizeof line)) {
        length = static_cast<int>(sizeof line) - 1;
    }
    Record(line, length);
    if (Succeeds()) {
        errno = saved;
        return 0;
    }
    errno = EPERM;
    return -1;
}

// adjtimex-style calls with modes 0 only read the kernel's synchronisation
// state. Nothing here may ask the kernel, so they get a state of the test's
// choosing instead, and are not logged (they change nothing): unsynchronised,
// as a machine that nobody synchronises reads; with
// ADJUST_TEST_CLOCK_SYNC=synced, kept synchronised by a daemon.
int ReadTimex(timex* tx) {
    const char* sync = std::getenv("ADJUST_TEST_CLOCK_SYNC");
    const bool synced = sync != nullptr && std::strcmp(sync, "synced") == 0;
    tx->status = synced ? STA_PLL : STA_UNSYNC;
    tx->maxerror = synced ? 20'000 : 16'000'000;
    tx->esterror = synced ? 1'000 : 16'000'000;
    return synced ? TIME_OK : TIME_ERROR;
}

int RefuseTimex(const char* name, long long clock_id, timex* tx) {
    if (tx == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (tx->modes == 0) {
        return ReadTimex(tx);
    }
    if ((tx->modes & ADJ_SETOFFSET) != 0) {
        const long long nsec = (tx->modes & ADJ_NANO) != 0
                                   ? static_cast<long long>(tx->time.tv_usec)
                                   : static_cast<long long>(tx->time.tv_usec) * 1000;
        // An offset, not a target: log it as a target relative to now so the
        // delta reads the same as for the other setters.
        const timespec now = Now();
        const long long offset = static_cast<long long>(tx->time.tv_sec);
        const long long limited = offset > 1'000'000'000LL    ? 1'000'000'000LL
                                  : offset < -1'000'000'000LL ? -1'000'000'000LL
                                                              : offset;
        // The whole offset in microseconds, as the kernel reads it, and the
        // modes asked for, so that a test sees any flag beside ADJ_SETOFFSET.
        char extra[96];
        std::snprintf(extra, sizeof extra, " offset_us=%lld modes=%lld",
                      limited * 1'000'000LL + nsec / 1000, static_cast<long long>(tx->modes));
        return Refuse(name, clock_id, true, static_cast<long long>(now.tv_sec) + limited, nsec,
                      static_cast<long long>(tx->modes), extra);
    }
    return Refuse(name, clock_id, false, 0, 0, static_cast<long long>(tx->modes));
}

}  // namespace

extern "C" {

// Reads like the C library's own; see ADJUST_TEST_CLOCK_PAUSE_MS above.
int clock_gettime(clockid_t clock_id, timespec* tp) {
    // syscall() returns -1 with errno set on failure, as clock_gettime does.
    if (ReadClock(clock_id, tp) != 0) {
        return -1;
    }
    if (clock_id == CLOCK_REALTIME) {
        const int saved = errno;
        PauseOnce();
        errno = saved;
    }
    return 0;
}

// Declared nonnull by the C library: a null `tp` is the caller's fault.
int clock_settime(clockid_t clock_id, const timespec* tp) {
    return Refuse("clock_settime", clock_id, true, static_cast<long long>(tp->tv_sec),
                  static_cast<long long>(tp->tv_nsec), 0);
}

int settimeofday(const timeval* tv, const struct timezone* tz) {
    static_cast<void>(tz);
    if (tv == nullptr) {
        return Refuse("settimeofday", CLOCK_REALTIME, false, 0, 0, 0);
    }
    return Refuse("settimeofday", CLOCK_REALTIME, true, static_cast<long long>(tv->tv_sec),
                  static_cast<long long>(tv->tv_usec) * 1000, 0);
}

int stime(const time_t* when) {
    if (when == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return Refuse("stime", CLOCK_REALTIME, true, static_cast<long long>(*when), 0, 0);
}

int clock_adjtime(clockid_t clock_id, timex* tx) {
    return RefuseTimex("clock_adjtime", clock_id, tx);
}

int adjtimex(timex* tx) {
    return RefuseTimex("adjtimex", CLOCK_REALTIME, tx);
}

int ntp_adjtime(timex* tx) {
    return RefuseTimex("ntp_adjtime", CLOCK_REALTIME, tx);
}

int adjtime(const timeval* delta, timeval* olddelta) {
    if (olddelta != nullptr) {
        olddelta->tv_sec = 0;
        olddelta->tv_usec = 0;
    }
    if (delta == nullptr) {
        return Refuse("adjtime", CLOCK_REALTIME, false, 0, 0, 0);
    }
    const timespec now = Now();
    const long long offset = static_cast<long long>(delta->tv_sec);
    const long long limited = offset > 1'000'000'000LL    ? 1'000'000'000LL
                              : offset < -1'000'000'000LL ? -1'000'000'000LL
                                                          : offset;
    return Refuse("adjtime", CLOCK_REALTIME, true, static_cast<long long>(now.tv_sec) + limited,
                  static_cast<long long>(delta->tv_usec) * 1000, 0);
}

}  // extern "C"
