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

#include "platform/clock.h"
#include "platform/clockstep.h"
#include "platform/settime.h"

namespace adjust {

// Boot time counts suspend and ignores clock changes, so differences survive a step; the count
// wraps after 2^32 ms, about 49.7 days.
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
    const std::time_t now = std::time(nullptr);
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
    // Drops the part below a microsecond: 5 s and 1999 ns give 5000001.
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int SystemClock::SetLocalSeconds(std::int64_t seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = 0;
    // Needs CAP_SYS_TIME; otherwise the result is EPERM.
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        return errno;
    }
    return 0;
}

int SystemClock::StepLocalSeconds(std::int64_t step) {
    bool readFailed = false;
    return settime::StepRealtimeClock(step, readFailed);
}

void SystemClock::SleepMs(std::uint32_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000U);
    ts.tv_nsec = static_cast<long>(ms % 1000U) * 1000000L;
    // A signal leaves the unslept remainder in ts, so the loop resumes with it instead of starting
    // over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

namespace {

std::int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts `argv[0]` with `argv`: no shell, no PATH search, the signal mask
// cleared and every signal at its default, standard error on /dev/null (a
// pipe of the window's that nobody reads could otherwise block or end it;
// its exit status says all the window needs), and no descriptor beyond the
// standard three (the window's sockets are none of the helper's business).
int Spawn(std::vector<std::string> argv, pid_t& pid) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return ENOMEM;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (error == 0) {
        error = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attr, &none);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attr, &all);
    }
    if (error == 0) {
        error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (error == 0) {
        error = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

}  // namespace

std::string HelperPathFor(const std::string& programPath) {
    // Only a full path names a folder; a relative one would depend on the
    // current folder, so it names no helper at all (starting "" fails with
    // ENOENT, as for a helper that is not installed).
    if (programPath.empty() || programPath[0] != '/') {
        return {};
    }
    return programPath.substr(0, programPath.rfind('/')) + "/" + std::string(settime::kFileName);
}

int StartSetTimeHelper(const std::string& path, long long step, pid_t& pid) {
    return Spawn({path, std::to_string(step)}, pid);
}

HelperRun HelperRunOf(int status) {
    HelperRun run;
    if (WIFEXITED(status)) {
        run.exited = true;
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.status = WTERMSIG(status);
    }
    return run;
}

HelperRun RunSetTimeHelper(const std::string& path, long long step, std::uint32_t timeoutMs) {
    HelperRun run;
    pid_t pid = 0;
    run.startError = StartSetTimeHelper(path, step, pid);
    if (run.startError != 0) {
        return run;
    }
    // The helper takes a millisecond or two. Polling keeps this free of
    // signal handlers, which the window's framework may own; the monotonic
    // clock is used since the wall clock is what the helper moves.
    const std::int64_t deadline = MonotonicMs() + timeoutMs;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere (SIGCHLD ignored): the outcome is unknown.
            return run;
        }
        if (MonotonicMs() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            run.timedOut = true;
            return run;
        }
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return HelperRunOf(status);
}

}  // namespace adjust
