// adjust-settime STEP
//
// Steps the wall clock by STEP whole seconds (an integer whose absolute value
// is 3 to 59, see platform/settime.h) and leaves the sub-second part zero: the
// clock is read, and set to the whole second it showed plus STEP.
//
// It exists so that the window never needs the right to set the clock. The
// install step gives this file, and nothing else of ours, the capability
// cap_sys_time; whoever may run it can move the clock by at most 59 seconds per
// call, which is why the install can restrict it to one group (mode 0750).
//
// Exit statuses (also in README):
//   0  set
//   2  bad usage: not exactly one argument, or one the rule refuses
//   3  the clock could not be read; nothing was set
//   4  not permitted (EPERM): the file lacks its capability, or the file system
//      or the caller's bounding set does not honour it
//   5  the kernel refused the new time for another reason; nothing was set
//
// What must stay true: it reads nothing but its one argument and the clock. No
// environment variable, no locale, no file, no other argument; no Qt and
// nothing of ours is linked in. The C library's and the dynamic loader's own
// use of the environment is defused by the kernel: a program started with file
// capabilities runs in secure-execution mode (AT_SECURE), in which the loader
// ignores LD_PRELOAD, LD_LIBRARY_PATH and their kin, so no library of the
// caller's choosing can run inside it with the capability.
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <string_view>

#include "platform/settime.h"

namespace {

namespace st = adjust::settime;

// One line on standard error for whoever runs it by hand. write() only: no
// stdio buffers, no locale.
int Fail(int status, std::string_view why) {
    const std::string_view prefix = "adjust-settime: ";
    const std::string_view end = "\n";
    for (const std::string_view part : {prefix, why, end}) {
        if (write(STDERR_FILENO, part.data(), part.size()) < 0) {
            break;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    long long step = 0;
    if (argc != 2 || argv[1] == nullptr || !st::ParseStep(argv[1], step)) {
        return Fail(st::kBadUsage, "usage: adjust-settime STEP (an integer, 3 to 59 or -59 to -3)");
    }
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return Fail(st::kReadFailed, "cannot read the clock");
    }
    // |step| <= 59: only a clock within a minute of the end of time_t could
    // overflow, and such a reading is refused rather than wrapped.
    if (now.tv_sec > std::numeric_limits<time_t>::max() - st::kMaxStep ||
        now.tv_sec < std::numeric_limits<time_t>::min() + st::kMaxStep) {
        return Fail(st::kReadFailed, "the clock reads out of range");
    }
    timespec target{};
    target.tv_sec = now.tv_sec + static_cast<time_t>(step);
    target.tv_nsec = 0;
    if (clock_settime(CLOCK_REALTIME, &target) != 0) {
        if (errno == EPERM) {
            return Fail(st::kNotPermitted, "not permitted (the file needs cap_sys_time)");
        }
        return Fail(st::kSetFailed, "the kernel refused the new time");
    }
    return st::kSet;
}
