// The program run as a user runs it, unprivileged and under the clock shim.
#include "program.h"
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

// Runs the program in a sandbox of its own with the clock shim, and reads back what it did. The
// constructor installs both files, writes the settings and starts the child. The queries then work
// on the child's timed output lines and on clock.log in the same sandbox, so they show the state
// at the moment of the call and wait for nothing.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace detail;

// --- the program -----------------------------------------------------------

const std::string& ShimProblem() {
    // The static makes the check run once per process; an empty string means that the shim can be
    // used.
    static const std::string problem = CheckShim();
    return problem;
}

fs::path BuiltTlsModule() {
    return ADJUST_E2E_TLS_MODULE;
}

ProgramRun::ProgramRun(const std::vector<std::string>& args, const std::string& settings,
                       bool clockSetSucceeds, const std::vector<std::string>& env,
                       const std::optional<fs::path>& tlsModule) {
    if (!ShimProblem().empty()) {
        throw std::runtime_error(ShimProblem());
    }
    const fs::path program = sandbox_.Install(ADJUST_E2E_PROGRAM, "adjust", true);
    if (tlsModule) {
        sandbox_.Install(*tlsModule, "adjust-tls.so", false);
    }
    const fs::path shim = sandbox_.Install(ADJUST_E2E_SHIM, "clockshim.so", false);
    if (!settings.empty()) {
        sandbox_.Write("adjust.dat", settings);
    }
    std::vector<std::string> command = {program.string()};
    command.insert(command.end(), args.begin(), args.end());
    const std::string result =
        std::string("ADJUST_TEST_CLOCK_RESULT=") + (clockSetSucceeds ? "ok" : "refuse");
    std::vector<std::string> extra = env;
    extra.push_back(result);
    child_ = std::make_unique<Child>(AsRunner(command), RunnerEnvironment(sandbox_, shim, extra),
                                     sandbox_.Dir());
}

std::vector<ClockCall> ProgramRun::ClockCalls() const {
    return ParseClockLog(sandbox_.Read("clock.log"));
}

std::optional<TimePoint> ProgramRun::LineTime(std::string_view text, bool prefix) {
    for (const Line& line : child_->Lines()) {
        // rfind from position 0 can match only at the start, so this is a prefix test. The first
        // match wins: a line printed twice gives its earlier time.
        if (prefix ? line.text.rfind(text, 0) == 0 : line.text == text) {
            return line.at;
        }
    }
    return std::nullopt;
}

std::vector<std::string> ProgramRun::Texts() {
    std::vector<std::string> texts;
    for (const Line& line : child_->Lines()) {
        texts.push_back(line.text);
    }
    return texts;
}

std::string ProgramRun::Transcript() {
    std::string text = "--- output (seconds after start)\n";
    for (const Line& line : child_->Lines()) {
        char at[32];
        // Pads to a fixed width so the lines align: 1.5 s becomes "  1.500 ".
        std::snprintf(at, sizeof at, "%7.3f ", SecondsBetween(child_->StartedAt(), line.at));
        text += at + line.text + "\n";
    }
    text += "--- errors\n" + child_->ErrorText() + "--- clock calls\n" + sandbox_.Read("clock.log");
    // The end time and exit code are asked for only once the child has ended.
    if (!child_->Running()) {
        text += "--- ended after " +
                std::to_string(SecondsBetween(child_->StartedAt(), child_->EndedAt())) +
                " s with " + std::to_string(child_->ExitCode()) + "\n";
    }
    return text;
}

std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& keys) {
    // Keys follow in the order given, repeated ones included, with CRLF ends: Port and 80 give
    // "Port=80\r\n".
    std::string text = "\r\n[setup]\r\n";
    for (const auto& [key, value] : keys) {
        text += key + "=" + value + "\r\n";
    }
    return text;
}

}  // namespace e2e
