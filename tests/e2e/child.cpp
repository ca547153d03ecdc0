// A started program: its output lines with their times, its end and its signals.
#include "child.h"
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

// Starts a program with its output on two pipes and follows it with two threads per child. The
// constructor spawns the process, then starts one thread that waits for its end and one that
// drains the pipes. Both record what they learn under one mutex and signal one condition variable,
// on which the waiting calls sleep. The end of the process and the end of its output are separate
// events: the reader may still be working when the exit is already known, so the output getters
// wait for it a little.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace detail;

// --- Child -----------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const fs::path& cwd) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(SystemError("pipe2"));
    }
    // These arrays only point into the caller's strings, which outlive the spawn call. posix_spawn
    // needs both lists to end in a null pointer, and `argv` must hold at least the program's path,
    // since no PATH search is done.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const std::string& var : env) {
        vars.push_back(const_cast<char*>(var.c_str()));
    }
    vars.push_back(nullptr);

    StartKeeper();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but the copies dup2 makes on 1 and 2 are not, so only those
    // survive into the program. The actions run in the order added, so these come before the
    // closing of everything from 3 up.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Nothing else of ours stays open in the child: a proxy that outlived
    // us must not hold a lock or a pipe of the test's.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A spawned program inherits the calling thread's signal mask, and an ignored SIGPIPE stays
    // ignored across exec. Both are reset here.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A process group of its own, which ends with it and with us.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    int failed = 0;
    {
        std::lock_guard lock(FilesAndSpawns());
        // Taken once the lock is held, so time spent waiting for other holders does not count as
        // the child's.
        started_ = SteadyClock::now();
        failed = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), vars.data());
        if (failed == 0) {
            EndWithThisProcess(pid_);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While a write end stayed open here, the reader would never see end of file.
    close(out[1]);
    close(err[1]);
    // posix_spawn returns the error number instead of setting errno. Throwing before the threads
    // start leaves none to join.
    if (failed != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    reaper_ = std::thread([this] { Reap(); });
    reader_ = std::thread([this, o = out[0], e = err[0]] { ReadOutput(o, e); });
}

Child::~Child() {
    Kill();
    reaper_.join();
    {
        std::unique_lock lock(mutex_);
        // A descendant could hold the pipes open; the reader gives up soon
        // after the end in any case.
        changed_.wait_for(lock, std::chrono::seconds(3), [this] { return outputDone_; });
    }
    reader_.join();
}

void Child::Reap() {
    siginfo_t info{};
    // WNOWAIT leaves the process a zombie, so its pid stays ours until it is
    // reaped below, under the lock that Signal() takes.
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    // Read before locking, so a busy mutex does not push the recorded end later.
    const TimePoint at = SteadyClock::now();
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_at_ = at;
    // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
    exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    // What it started in its group ends with it, while the group's number is
    // still its own.
    kill(-pid_, SIGKILL);
    GroupEnded(pid_);
    int status = 0;
    // The process is already a zombie, so this returns at once even though the mutex is held.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    changed_.notify_all();
}

void Child::ReadOutput(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    std::optional<TimePoint> giveUpAt;
    while (open > 0) {
        // The 100 ms timeout lets the loop notice `reaped_` even when no output comes.
        const int ready = poll(fds, 2, 100);
        const TimePoint now = SteadyClock::now();
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (pollfd& p : fds) {
            if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = read(p.fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (n <= 0) {
                close(p.fd);
                // poll skips negative descriptors, so a closed pipe drops out while the other is
                // still read.
                p.fd = -1;
                --open;
                continue;
            }
            if (p.fd == err) {
                errors_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            partial_.append(chunk, static_cast<std::size_t>(n));
            std::size_t end = 0;
            // A chunk may hold several lines or part of one: "ab\r\ncd" stores "ab" and keeps "cd"
            // until its newline arrives. A line bears the time of the chunk that completed it.
            while ((end = partial_.find('\n')) != std::string::npos) {
                std::string text = partial_.substr(0, end);
                if (!text.empty() && text.back() == '\r') {
                    text.pop_back();
                }
                lines_.push_back({text, now});
                partial_.erase(0, end + 1);
            }
        }
        std::lock_guard lock(mutex_);
        if (reaped_ && !giveUpAt) {
            // Two seconds here stay below the three that the getters and the destructor wait for
            // `outputDone_`.
            giveUpAt = now + std::chrono::seconds(2);
        }
        if (giveUpAt && now > *giveUpAt) {
            break;
        }
    }
    for (const pollfd& p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    std::lock_guard lock(mutex_);
    // Output that ended without a newline still becomes a last line.
    if (!partial_.empty()) {
        lines_.push_back({partial_, SteadyClock::now()});
        partial_.clear();
    }
    outputDone_ = true;
    changed_.notify_all();
}

bool Child::WaitForExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return ended_; });
}

bool Child::Running() {
    std::lock_guard lock(mutex_);
    return !ended_;
}

void Child::Signal(int signal) {
    std::lock_guard lock(mutex_);
    if (!reaped_) {
        kill(pid_, signal);
    }
}

void Child::Kill() {
    {
        std::lock_guard lock(mutex_);
        if (!reaped_) {
            kill(-pid_, SIGKILL);  // its whole group
        }
    }
    // Called after the lock is released, because WaitForExit takes the same mutex.
    WaitForExit(std::chrono::seconds(30));
}

int Child::ExitCode() {
    std::lock_guard lock(mutex_);
    return exitCode_;
}

TimePoint Child::EndedAt() {
    std::lock_guard lock(mutex_);
    return ended_at_;
}

std::vector<Line> Child::Lines() {
    std::unique_lock lock(mutex_);
    // While the process runs, this returns the complete lines so far without waiting; an
    // unfinished line is not among them.
    if (ended_) {
        changed_.wait_for(lock, std::chrono::seconds(3), [this] { return outputDone_; });
    }
    return lines_;
}

std::string Child::ErrorText() {
    std::unique_lock lock(mutex_);
    if (ended_) {
        changed_.wait_for(lock, std::chrono::seconds(3), [this] { return outputDone_; });
    }
    return errors_;
}

}  // namespace e2e
