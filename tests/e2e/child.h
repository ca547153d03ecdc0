// The harness's started programs: a child process whose output lines are
// timestamped as they come, in a process group that ends with the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Seconds from `from` to `to` (negative when `to` comes first).
double SecondsBetween(TimePoint from, TimePoint to);
struct Line {
    std::string text;
    TimePoint at;
};

// A child process with its standard output split into timestamped lines and
// its standard error collected. It runs in a process group of its own, which
// ends when it ends, when it is killed, and when this process ends in any
// way (even an abort). The destructor ends it if it is still running.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& cwd);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    TimePoint StartedAt() const { return started_; }

    // Waits until the process has ended or `limit` has passed; true when it
    // has ended.
    bool WaitForExit(std::chrono::milliseconds limit);
    bool Running();
    // Sends `signal` to this process (by its pid, and only while it has not
    // been reaped, so the pid is still ours).
    void Signal(int signal);
    // Ends it and its process group with SIGKILL and waits for the end.
    void Kill();

    // Valid once ended: the exit code, or 128 + the signal number.
    int ExitCode();
    TimePoint EndedAt();

    // Output so far; after the end, everything it wrote.
    std::vector<Line> Lines();
    std::string ErrorText();

private:
    void Reap();
    void ReadOutput(int out, int err);

    pid_t pid_ = -1;
    TimePoint started_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool reaped_ = false;
    bool outputDone_ = false;
    int exitCode_ = -1;
    TimePoint ended_at_{};
    std::string partial_;
    std::vector<Line> lines_;
    std::string errors_;
    std::thread reaper_;
    std::thread reader_;
};

}  // namespace e2e
