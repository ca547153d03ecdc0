// Run by the end-to-end tests exactly as they run the program, before they run
// it: it reports who it runs as and whether it holds CAP_SYS_TIME, and then
// asks each clock setter for a step that the preloaded shim must log. If the
// shim were silently not loaded, the calls would reach the kernel, which
// refuses them without the capability; and the probe never makes them at all
// when it holds the capability.
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr unsigned kCapSysTime = 25;

// The effective capability set, or nothing readable: then the caller must
// assume the worst.
bool ReadCapEff(unsigned long long& caps) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            std::istringstream hex(line.substr(7));
            return static_cast<bool>(hex >> std::hex >> caps);
        }
    }
    return false;
}

void Report(const char* name, int rc) {
    std::printf("%s rc=%d errno=%d\n", name, rc, rc == 0 ? 0 : errno);
}

}  // namespace

int main() {
    unsigned long long caps = 0;
    const bool known = ReadCapEff(caps);
    std::printf("uid=%u euid=%u capeff=%llx\n", getuid(), geteuid(), caps);
    if (!known || (caps & (1ULL << kCapSysTime)) != 0) {
        std::printf("refused: this process may set the clock\n");
        return 2;
    }

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);

    errno = 0;
    const timespec target{now.tv_sec + 7, 0};
    Report("clock_settime", clock_settime(CLOCK_REALTIME, &target));

    errno = 0;
    const timeval tv{now.tv_sec + 8, 0};
    Report("settimeofday", settimeofday(&tv, nullptr));

    timex step{};
    step.modes = ADJ_SETOFFSET;
    step.time.tv_sec = 9;
    errno = 0;
    Report("clock_adjtime", clock_adjtime(CLOCK_REALTIME, &step));

    step = timex{};
    step.modes = ADJ_SETOFFSET;
    step.time.tv_sec = 10;
    errno = 0;
    Report("adjtimex", adjtimex(&step));
    return 0;
}
