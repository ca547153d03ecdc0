// The harness itself: whatever a test process started (proxies, the origin
// with a shifted clock) ends with it, however it ends. A probe starts them
// and aborts; nothing it started may outlive it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "dateorigin.h"
#include "proxies.h"
#include "sandbox.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The state letter and start time (in clock ticks since boot) of process
// `pid`, or nothing when there is no such process. The start time tells the
// process from a later one that reuses its number.
struct ProcessStat {
    char state = '?';
    std::string startTime;
};

std::optional<ProcessStat> StatOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) {
        return std::nullopt;
    }
    // After the name in parentheses: state, then fields 4 to 22.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    ProcessStat stat;
    fields >> stat.state;
    std::string skip;
    for (int field = 4; field < 22; ++field) {
        fields >> skip;
    }
    fields >> stat.startTime;
    return stat;
}

struct Started {
    std::string name;
    pid_t pid = -1;
    std::string startTime;
};

// Still the process that was started, and not yet dead.
bool Alive(const Started& s) {
    const auto stat = StatOf(s.pid);
    return stat && stat->startTime == s.startTime && stat->state != 'Z' && stat->state != 'X';
}

TEST(Harness, WhatATestProcessStartedEndsWhenItAborts) {
    for (const auto kind : {Proxy::Kind::Squid, Proxy::Kind::Tinyproxy, Proxy::Kind::Apache}) {
        if (Proxy::Program(kind).empty()) {
            GTEST_SKIP() << "squid, tinyproxy and apache2 are needed";
        }
    }
    if (!DateOrigin::Missing().empty()) {
        GTEST_SKIP() << DateOrigin::Missing();
    }
    // The probe's sandboxes go into one of ours, which goes with everything
    // in it, though the probe never removes them.
    Sandbox box;
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    env.push_back("TMPDIR=" + box.Dir().string());
    Child probe({ADJUST_E2E_ABORT_PROBE}, env, box.Dir());

    std::vector<Started> started;
    const auto limit = SteadyClock::now() + 60s;
    bool ready = false;
    while (!ready && probe.Running() && SteadyClock::now() < limit) {
        std::this_thread::sleep_for(50ms);
        for (const Line& line : probe.Lines()) {
            ready = ready || line.text == "READY";
        }
    }
    for (const Line& line : probe.Lines()) {
        std::istringstream words(line.text);
        std::string word;
        Started s;
        if (words >> word && word == "STARTED" && words >> s.name >> s.pid) {
            const auto stat = StatOf(s.pid);
            s.startTime = stat ? stat->startTime : "";
            started.push_back(s);
        }
    }
    ASSERT_TRUE(ready) << probe.ErrorText();
    ASSERT_EQ(started.size(), 4U);

    probe.Signal(SIGUSR1);
    ASSERT_TRUE(probe.WaitForExit(10s));
    EXPECT_EQ(probe.ExitCode(), 128 + SIGABRT);

    const auto gone = SteadyClock::now() + 10s;
    auto anyAlive = [&started] {
        for (const Started& s : started) {
            if (Alive(s)) {
                return true;
            }
        }
        return false;
    };
    while (anyAlive() && SteadyClock::now() < gone) {
        std::this_thread::sleep_for(50ms);
    }
    for (const Started& s : started) {
        EXPECT_FALSE(Alive(s)) << s.name << " (pid " << s.pid << ") outlived the test process";
        if (Alive(s)) {
            kill(s.pid, SIGKILL);  // ours, and left over: end it here
        }
    }
    // Nor does their shared memory in /dev/shm, which outlives every process:
    // squid's segments, named after its instance (the probe's number first),
    // and libfaketime's file and semaphore, named after the origin's process.
    std::vector<std::string> ours = {"adjusttest" + std::to_string(probe.Pid()) + "x"};
    for (const Started& s : started) {
        if (s.name == "python3") {
            ours.push_back("faketime_shm_" + std::to_string(s.pid));
            ours.push_back("sem.faketime_sem_" + std::to_string(s.pid));
        }
    }
    ASSERT_EQ(ours.size(), 3U);
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = entry.path().filename().string();
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const bool left = i == 0 ? name.starts_with(ours[i]) : name == ours[i];
            EXPECT_FALSE(left) << "left in /dev/shm: " << name;
            if (left) {
                std::filesystem::remove(entry.path());  // ours: not left for the next run
            }
        }
    }
}

}  // namespace
}  // namespace e2e
