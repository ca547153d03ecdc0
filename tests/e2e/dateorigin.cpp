// An origin server with a shifted clock, for source=date.
#include "dateorigin.h"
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
#include <system_error>

#include "support/capabilities.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// The origin's script. http.server writes the Date header itself; the script
// only reports each value it sent, and holds a reply until 0.3 s into a second
// when it would come late in one. The wait uses select: time.sleep fails
// under libfaketime with FAKETIME_DONT_FAKE_MONOTONIC.
constexpr const char* kOriginScript = R"(import calendar, email.utils, http.server, select, time

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        fraction = time.time() % 1.0
        if not 0.2 <= fraction < 0.5:
            select.select([], [], [], (0.3 - fraction) % 1.0)
        body = b"no time page here\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def date_time_string(self, timestamp=None):
        text = super().date_time_string(timestamp)
        print("DATE %d %s" % (calendar.timegm(email.utils.parsedate(text)), text), flush=True)
        return text

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_port, flush=True)
server.serve_forever()
)";

}  // namespace

// Returns an empty string when both tools are usable, otherwise the reason as text. Python is
// executed, so it needs execute permission; libfaketime is loaded as a library, so read permission
// is enough.
std::string DateOrigin::Missing() {
    const std::string python = ADJUST_E2E_PYTHON;
    const std::string faketime = ADJUST_E2E_FAKETIME;
    if (python.empty() || access(python.c_str(), X_OK) != 0) {
        return "python3 is not installed (Debian package python3)";
    }
    if (faketime.empty() || access(faketime.c_str(), R_OK) != 0) {
        return "libfaketime is not installed (Debian package libfaketime)";
    }
    return {};
}

DateOrigin::DateOrigin(int shiftSeconds) {
    problem_ = Missing();
    if (!problem_.empty()) {
        return;
    }
    sandbox_.Write("origin.py", kOriginScript);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!Dropped(*entry)) {
            env.emplace_back(*entry);
        }
    }
    env.push_back("HOME=" + sandbox_.File("home").string());
    // The shift goes in through env(1), which the runner starts: setpriv, which
    // still runs as root, never loads libfaketime.
    const std::string shift = (shiftSeconds < 0 ? "" : "+") + std::to_string(shiftSeconds) + "s";
    child_ = std::make_unique<Child>(
        AsRunner({"/usr/bin/env", std::string("LD_PRELOAD=") + ADJUST_E2E_FAKETIME,
                  "FAKETIME=" + shift, "FAKETIME_DONT_FAKE_MONOTONIC=1",
                  "PYTHONDONTWRITEBYTECODE=1", ADJUST_E2E_PYTHON,
                  sandbox_.File("origin.py").string()}),
        env, sandbox_.Dir());
    const TimePoint limit = SteadyClock::now() + std::chrono::seconds(15);
    while (SteadyClock::now() < limit && child_->Running()) {
        for (const Line& line : child_->Lines()) {
            if (line.text.starts_with("PORT ")) {
                port_ = static_cast<std::uint16_t>(std::stoi(line.text.substr(5)));
                // libfaketime made a shared-memory file and a semaphore named
                // after the process that loaded it (this child: setpriv and
                // env exec, so the number is the same), for children it
                // might start, and removes them only at a normal exit, never
                // after the kill that ends this origin. It starts none: they
                // go now, while the process runs and the number is surely its
                // own.
                const std::string pid = std::to_string(child_->Pid());
                std::error_code ignored;
                fs::remove("/dev/shm/faketime_shm_" + pid, ignored);
                fs::remove("/dev/shm/sem.faketime_sem_" + pid, ignored);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    problem_ = "the origin did not come up: " + child_->ErrorText();
}

// The result is a snapshot: a running origin can add replies later. Without a child it is empty.
std::vector<DateOrigin::Sent> DateOrigin::Dates() {
    std::vector<Sent> sent;
    if (!child_) {
        return sent;
    }
    for (const Line& line : child_->Lines()) {
        if (line.text.starts_with("DATE ")) {
            // The text after the second space keeps its own spaces. For "DATE 1000 text" the
            // search from index 5 finds the space at 9, so characters 5 to 8 give 1000 and the
            // text starts at 10.
            const std::size_t space = line.text.find(' ', 5);
            sent.push_back(
                {std::stoll(line.text.substr(5, space - 5)), line.text.substr(space + 1), line.at});
        }
    }
    return sent;
}

}  // namespace e2e
