// The peak memory of a running program, watched from outside.
#include "peakmemory.h"
#include "harness_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/capabilities.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace detail;

PeakMemory::PeakMemory(Child& child) : child_(child) {
    thread_ = std::thread([this] {
        const std::string path = "/proc/" + std::to_string(child_.Pid()) + "/status";
        while (!stop_ && child_.Running()) {
            long hwm = 0;
            {
                std::ifstream status(path);
                std::string line;
                while (std::getline(status, line)) {
                    if (line.rfind("VmHWM:", 0) == 0) {
                        hwm = std::atol(line.c_str() + 6);
                    }
                }
            }
            // The pid stays ours until the child is reaped, which comes after
            // Running() turns false: a reading taken before that is its own.
            if (child_.Running() && hwm > peak_) {
                peak_ = hwm;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

PeakMemory::~PeakMemory() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

long PeakMemory::Kb() {
    child_.WaitForExit(std::chrono::seconds(60));
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return peak_;
}

}  // namespace e2e
