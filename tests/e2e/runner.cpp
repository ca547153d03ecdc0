// Running the program as the unprivileged runner: its user, its environment,
// the shim that catches its clock calls.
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

namespace e2e::detail {

namespace fs = std::filesystem;

using adjust::test::kCapSysTime;

bool AsRoot() {
    return geteuid() == 0;
}

// Held while a file is open for writing and while a child is started. Runs are
// started from several threads, and a child started while another thread has
// the program's copy open for writing would inherit that descriptor (the
// library opens files without O_CLOEXEC) and make its execution fail with
// ETXTBSY.
std::mutex& FilesAndSpawns() {
    static std::mutex mutex;
    return mutex;
}

std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A program started from here without changing user would keep our
// capabilities; it must not be able to set the clock.
std::string OwnClockRight() {
    const std::string problem = adjust::test::OwnClockRight();
    if (problem.empty()) {
        return problem;
    }
    return problem +
           ": refusing to run the program; run the tests as root (they then drop to uid 65534) "
           "or as a user without it";
}

void OwnByRunner(const fs::path& path) {
    if (AsRoot() && chown(path.c_str(), kRunnerId, kRunnerId) != 0) {
        throw std::runtime_error(SystemError("chown " + path.string()));
    }
}

// The command that runs `command` as the runner: without CAP_SYS_TIME, and
// when we are root, as uid 65534 with no capabilities at all.
std::vector<std::string> AsRunner(std::vector<std::string> command) {
    if (!AsRoot()) {
        const std::string problem = OwnClockRight();
        if (!problem.empty()) {
            throw std::runtime_error(problem);
        }
        return command;
    }
    const std::string setpriv = ADJUST_E2E_SETPRIV;
    if (setpriv.empty() || access(setpriv.c_str(), X_OK) != 0) {
        throw std::runtime_error("setpriv is missing: cannot drop root for the program");
    }
    std::vector<std::string> full = {setpriv,
                                     "--reuid=" + std::to_string(kRunnerId),
                                     "--regid=" + std::to_string(kRunnerId),
                                     "--clear-groups",
                                     "--inh-caps=-all",
                                     "--bounding-set=-all",
                                     "--"};
    full.insert(full.end(), command.begin(), command.end());
    return full;
}

void RemoveSharedMemory(const std::string& prefix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
        if (entry.path().filename().string().starts_with(prefix)) {
            std::filesystem::remove(entry.path(), error);
        }
    }
}

bool Dropped(const std::string& entry) {
    static const char* const kNames[] = {"LD_PRELOAD",
                                         "HOME",
                                         "XDG_RUNTIME_DIR",
                                         "QT_QPA_PLATFORM",
                                         "DISPLAY",
                                         "WAYLAND_DISPLAY",
                                         "XAUTHORITY",
                                         "DBUS_SESSION_BUS_ADDRESS",
                                         "DBUS_SYSTEM_BUS_ADDRESS",
                                         "SESSION_MANAGER",
                                         "XDG_CONFIG_HOME",
                                         "XDG_CACHE_HOME",
                                         "XDG_DATA_HOME",
                                         "LSAN_OPTIONS",
                                         "ADJUST_TEST_CLOCK_LOG",
                                         "ADJUST_TEST_CLOCK_RESULT",
                                         "ADJUST_TEST_CLOCK_SYNC"};
    for (const char* name : kNames) {
        const std::string prefix = std::string(name) + "=";
        if (entry.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Our LSAN_OPTIONS with its suppressions file replaced by `suppressions`: the
// original may lie where the runner cannot read it, and LeakSanitizer then
// stops the program. The count of suppressed leaks stays off standard error,
// which the tests read (a flag given later wins over one given earlier).
std::string LeakOptions(const fs::path& suppressions) {
    const char* given = std::getenv("LSAN_OPTIONS");
    std::string options;
    std::istringstream parts(given != nullptr ? given : "");
    std::string part;
    while (std::getline(parts, part, ':')) {
        if (!part.empty() && part.rfind("suppressions=", 0) != 0) {
            options += part + ":";
        }
    }
    return options + "print_suppressions=0:suppressions=" + suppressions.string();
}

// The environment of a program run in `box`: ours, less what points at the
// desktop session, with a private HOME and XDG_RUNTIME_DIR, the offscreen
// platform, and the shim preloaded (after the sanitizer runtime, which must
// come first).
std::vector<std::string> RunnerEnvironment(const Sandbox& box, const fs::path& shim,
                                           const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!Dropped(*entry)) {
            env.emplace_back(*entry);
        }
    }
    const std::string asan = ADJUST_E2E_ASAN_RUNTIME;
    const fs::path suppressions =
        box.Install(ADJUST_E2E_LSAN_SUPPRESSIONS, "lsan.supp", /*executable=*/false);
    env.push_back("HOME=" + box.File("home").string());
    env.push_back("XDG_RUNTIME_DIR=" + box.File("xdg").string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    // The program must never reach this machine's system bus: a refused step
    // would otherwise go on to the real time service.
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/adjust-e2e/system_bus_socket");
    env.push_back("LD_PRELOAD=" + (asan.empty() ? "" : asan + ":") + shim.string());
    env.push_back("ADJUST_TEST_CLOCK_LOG=" + box.File("clock.log").string());
    env.push_back("LSAN_OPTIONS=" + LeakOptions(suppressions));
    // A variable given twice would be read at its first place: drop ours. An
    // entry without '=' only drops the variable it names.
    for (const std::string& entry : extra) {
        const std::size_t eq = entry.find('=');
        const std::string name = (eq == std::string::npos ? entry : entry.substr(0, eq)) + "=";
        std::erase_if(env, [&name](const std::string& given) { return given.starts_with(name); });
        if (eq != std::string::npos) {
            env.push_back(entry);
        }
    }
    return env;
}

std::vector<ClockCall> ParseClockLog(const std::string& text) {
    std::vector<ClockCall> calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        ClockCall call;
        words >> call.name;
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            const std::string key = word.substr(0, eq);
            const long long value = std::stoll(word.substr(eq + 1));
            if (key == "clock") {
                call.clock = value;
            } else if (key == "sec") {
                call.sec = value;
                call.hasTarget = true;
            } else if (key == "nsec") {
                call.nsec = value;
            } else if (key == "delta") {
                call.delta = value;
            } else if (key == "now_nsec") {
                call.nowNsec = value;
            } else if (key == "offset_us") {
                call.offsetUs = value;
            } else if (key == "modes") {
                call.modes = value;
            }
        }
        calls.push_back(call);
    }
    return calls;
}

std::string CheckShim() {
    if (!AsRoot()) {
        const std::string problem = OwnClockRight();
        if (!problem.empty()) {
            return problem;
        }
    }
    try {
        Sandbox box;
        const fs::path probe = box.Install(ADJUST_E2E_PROBE, "clockprobe", true);
        const fs::path shim = box.Install(ADJUST_E2E_SHIM, "clockshim.so", false);
        Child child(AsRunner({probe.string()}), RunnerEnvironment(box, shim, {}), box.Dir());
        if (!child.WaitForExit(std::chrono::seconds(30))) {
            return "the clock probe did not end";
        }
        std::string out;
        for (const Line& line : child.Lines()) {
            out += line.text + "\n";
        }
        const std::string seen =
            "probe said:\n" + out + child.ErrorText() + "shim log:\n" + box.Read("clock.log");
        if (child.ExitCode() != 0) {
            return "the clock probe failed (it refuses to run with CAP_SYS_TIME)\n" + seen;
        }
        const std::string who = "uid=" + std::to_string(AsRoot() ? kRunnerId : getuid()) + " ";
        if (out.rfind(who, 0) != 0) {
            return "the clock probe did not run as the runner\n" + seen;
        }
        const auto capsAt = out.find("capeff=");
        if (capsAt == std::string::npos ||
            (std::stoull(out.substr(capsAt + 7), nullptr, 16) & (1ULL << kCapSysTime)) != 0) {
            return "the runner holds CAP_SYS_TIME\n" + seen;
        }
        const std::vector<ClockCall> calls = ParseClockLog(box.Read("clock.log"));
        const std::pair<const char*, long long> expected[] = {
            {"clock_settime", 7}, {"settimeofday", 8}, {"clock_adjtime", 9}, {"adjtimex", 10}};
        if (calls.size() != std::size(expected)) {
            return "the preloaded shim (" + shim.string() +
                   ") did not catch the probe's clock setters\n" + seen;
        }
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const long long want = expected[i].second;
            if (calls[i].name != expected[i].first ||
                (calls[i].delta != want && calls[i].delta != want - 1)) {
                return "the shim logged an unexpected call\n" + seen;
            }
        }
        if (out.find("clock_settime rc=-1 errno=1\n") == std::string::npos) {
            return "the shim did not refuse with EPERM\n" + seen;
        }
    } catch (const std::exception& error) {
        return std::string("cannot run the clock probe: ") + error.what();
    }
    return {};
}

}  // namespace e2e::detail
