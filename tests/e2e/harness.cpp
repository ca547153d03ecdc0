/*
 * Starts the tested program and its helper servers as unprivileged children in temporary folders,
 * and records what they print, when they print it and which clock calls the shim logs. A run first
 * checks the shim with a probe, then copies program and shim into a sandbox and spawns them with a
 * rebuilt environment. Each child has one thread that reaps it and one that reads its pipes; both
 * publish under the child's mutex, and callers wait on its condition variable. The loopback
 * servers each run on a thread of their own, which a wake pipe stops before the sockets are
 * closed.
 */
#include "harness.h"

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

namespace {

// The program runs as this user when the tests run as root.
constexpr uid_t kRunnerId = 65534;
using adjust::test::kCapSysTime;

// The effective uid decides, since that is what chown and the change of user depend on.
bool AsRoot() {
    return geteuid() == 0;
}

// Held while a file is open for writing and while a child is started. Runs are
// started from several threads, and a child started while another thread has
// the program's copy open for writing would inherit that descriptor (the
// library opens files without O_CLOEXEC) and make its execution fail with
// ETXTBSY.
std::mutex& FilesAndSpawns() {
    // A function-local static is built on first use and its initialisation is thread-safe, so runs
    // started in parallel share one mutex. Sandbox::Write, Sandbox::Install and the Child
    // constructor take it.
    static std::mutex mutex;
    return mutex;
}

// Reads errno, so it has to run before another call, such as close, can overwrite the value.
std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A program started from here without changing user would keep our
// capabilities; it must not be able to set the clock.
std::string OwnClockRight() {
    // An empty string means that this process cannot set the clock. The qualified call goes to the
    // support library's function of the same name, not back into this one.
    const std::string problem = adjust::test::OwnClockRight();
    if (problem.empty()) {
        return problem;
    }
    return problem +
           ": refusing to run the program; run the tests as root (they then drop to uid 65534) "
           "or as a user without it";
}

// Without root this does nothing: the files already belong to the user the program will run as.
void OwnByRunner(const fs::path& path) {
    if (AsRoot() && chown(path.c_str(), kRunnerId, kRunnerId) != 0) {
        throw std::runtime_error(SystemError("chown " + path.string()));
    }
}

// The command that runs `command` as the runner: without CAP_SYS_TIME, and
// when we are root, as uid 65534 with no capabilities at all.
std::vector<std::string> AsRunner(std::vector<std::string> command) {
    // Without root there is no other user to change to, so the command is returned unchanged, but
    // only after checking that this process lacks the right to set the clock. A child would
    // otherwise inherit that right and could move the real clock.
    if (!AsRoot()) {
        const std::string problem = OwnClockRight();
        if (!problem.empty()) {
            throw std::runtime_error(problem);
        }
        return command;
    }
    // Throwing here, instead of returning the bare command, keeps the program from ever being
    // started as root.
    const std::string setpriv = ADJUST_E2E_SETPRIV;
    if (setpriv.empty() || access(setpriv.c_str(), X_OK) != 0) {
        throw std::runtime_error("setpriv is missing: cannot drop root for the program");
    }
    // The "--" ends setpriv's own options, so an argument of the program such as "-s" is not read
    // as one of them. Clearing the bounding set also keeps later execs from regaining
    // capabilities.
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

// The "=" is part of the compared prefix, so "HOME=/x" is dropped while "HOMEPAGE=x" is kept. The
// rfind from position 0 can match only at the start of the entry.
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
                                         "ADJUST_TEST_CLOCK_RESULT"};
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
// stops the program.
std::string LeakOptions(const fs::path& suppressions) {
    // Options are separated by colons, and those not naming a suppressions file are kept in order.
    // For example, "suppressions=/a:print_suppressions=0" becomes "print_suppressions=0:" followed
    // by the new suppressions entry. An unset variable counts as empty.
    const char* given = std::getenv("LSAN_OPTIONS");
    std::string options;
    std::istringstream parts(given != nullptr ? given : "");
    std::string part;
    while (std::getline(parts, part, ':')) {
        if (!part.empty() && part.rfind("suppressions=", 0) != 0) {
            options += part + ":";
        }
    }
    return options + "suppressions=" + suppressions.string();
}

// The environment of a program run in `box`: ours, less what points at the
// desktop session, with a private HOME and XDG_RUNTIME_DIR, the offscreen
// platform, and the shim preloaded (after the sanitizer runtime, which must
// come first).
std::vector<std::string> RunnerEnvironment(const Sandbox& box, const fs::path& shim,
                                           const std::vector<std::string>& extra) {
    // The inherited variables are filtered first and the private ones appended afterwards, so a
    // name set below must also be in the list of Dropped(), or it would appear twice.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!Dropped(*entry)) {
            env.emplace_back(*entry);
        }
    }
    const std::string asan = ADJUST_E2E_ASAN_RUNTIME;
    // This writes a file into the box, so building the environment has a side effect, and the box
    // has to outlive the program that uses the result.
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
    // A variable given twice would be read at its first place: drop ours.
    for (const std::string& entry : extra) {
        // The name keeps its "=", so overriding "HOME=" leaves "HOMEPAGE=" alone. Entries in
        // `extra` need the form NAME=value, because the "=" marks where the name ends.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&name](const std::string& given) { return given.starts_with(name); });
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Each line of the log becomes one call: its first word is the name, the others are key=value
// pairs. "clock_settime clock=0 sec=100 delta=7" gives clock 0, target 100 with hasTarget set, and
// delta 7. Words without "=" are skipped. Unknown keys are ignored, but their values must still
// start with a number, or stoll throws. An empty log gives an empty list.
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
            }
        }
        calls.push_back(call);
    }
    return calls;
}

// Returns an empty string only if the probe ran as the expected user, without the right to set the
// clock, and the shim both logged and refused its calls. Exceptions from the sandbox or the start
// are turned into text as well, so a broken setup is reported like a failed check.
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
        // No extra variables are passed, and an inherited ADJUST_TEST_CLOCK_RESULT is dropped, so
        // the probe meets the shim's default answer. The check for "rc=-1" further down depends on
        // that.
        Child child(AsRunner({probe.string()}), RunnerEnvironment(box, shim, {}), box.Dir());
        if (!child.WaitForExit(std::chrono::seconds(30))) {
            return "the clock probe did not end";
        }
        std::string out;
        for (const Line& line : child.Lines()) {
            out += line.text + "\n";
        }
        // Gathered once, before the checks, so that each failure message below can show the whole
        // evidence: the probe's output, its errors and the shim's log.
        const std::string seen =
            "probe said:\n" + out + child.ErrorText() + "shim log:\n" + box.Read("clock.log");
        if (child.ExitCode() != 0) {
            return "the clock probe failed (it refuses to run with CAP_SYS_TIME)\n" + seen;
        }
        // The trailing space completes the number: without it, uid 100 would also match output
        // that starts with "uid=1000".
        const std::string who = "uid=" + std::to_string(AsRoot() ? kRunnerId : getuid()) + " ";
        if (out.rfind(who, 0) != 0) {
            return "the clock probe did not run as the runner\n" + seen;
        }
        // The seven characters of "capeff=" are skipped and the rest is read as a hexadecimal
        // mask, in which the bit numbered kCapSysTime must be clear. Output without the field
        // counts as a failure too.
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
        // The calls are compared by position, so the probe's order matters. The logged delta may
        // be one second below the expected step: for clock_settime, 7 and 6 both pass.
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

// The caller owns the returned descriptor. A negative backlog skips listen: the port is then taken
// but refuses connections, which RefusingPort relies on.
int ListenOnLoopback(int backlog, std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(SystemError("socket"));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address has port 0, so bind lets the kernel choose a free port, and getsockname reads
    // that choice back into `address`. This is what lets parallel tests avoid agreeing on port
    // numbers.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // The message is built before close, which could change errno.
        const std::string error = SystemError("loopback socket");
        close(fd);
        throw std::runtime_error(error);
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The kernel completes the handshake for a listening socket, so success shows that something
// listens, not that it has accepted. The connection is closed at once, so the server sees a visit
// without a request.
bool ConnectsTo(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the test process.
// On an error the rest is dropped without a report.
void SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Waits until the wall clock is 100..600 ms into a second and returns it, so
// that the time written into a page and the reader's clock at its arrival
// fall in the same second.
timespec MidSecond() {
    // At 40 ms the wait is 60 ms; at 700 ms it is 400 ms, which reaches 100 ms of the next second;
    // at 250 ms there is none. After an interruption nanosleep has stored the remaining time in
    // `pause`, so the loop sleeps just that. The clock is read again after a wait, because the
    // second may have changed.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long wait = 0;
    if (now.tv_nsec < 100'000'000L) {
        wait = 100'000'000L - now.tv_nsec;
    } else if (now.tv_nsec > 600'000'000L) {
        wait = 1'100'000'000L - now.tv_nsec;
    }
    if (wait > 0) {
        timespec pause{wait / 1'000'000'000L, wait % 1'000'000'000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        clock_gettime(CLOCK_REALTIME, &now);
    }
    return now;
}

}  // namespace

// The result is negative when `to` lies before `from`.
double SecondsBetween(TimePoint from, TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

// --- Sandbox ---------------------------------------------------------------

Sandbox::Sandbox() {
    // mkdtemp replaces the X characters inside the string itself, so `pattern` holds the real path
    // afterwards. It creates the folder with mode 0700, which is why the mode is widened below.
    std::string pattern = (fs::temp_directory_path() / "adjust-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(SystemError("mkdtemp " + pattern));
    }
    dir_ = pattern;
    // Others may enter (the shim and program are read from here); only the
    // runner writes.
    fs::permissions(dir_, fs::perms(0755));
    OwnByRunner(dir_);
    // These are the private HOME and XDG_RUNTIME_DIR of the run. With mode 0700 they must belong
    // to the runner, or the program could not enter them.
    for (const char* sub : {"home", "xdg"}) {
        fs::create_directory(dir_ / sub);
        fs::permissions(dir_ / sub, fs::perms(0700));
        OwnByRunner(dir_ / sub);
    }
}

Sandbox::~Sandbox() {
    // With an error_code, remove_all reports failure without throwing a filesystem error out of
    // the destructor. Objects that run a child in this folder need to end it first.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void Sandbox::Write(const std::string& name, const std::string& content) const {
    // The inner block closes the stream while the lock is still held. If the descriptor outlived
    // the lock, a child started by another thread could inherit it.
    std::lock_guard lock(FilesAndSpawns());
    {
        std::ofstream file(dir_ / name, std::ios::binary | std::ios::trunc);
        file << content;
        if (!file) {
            throw std::runtime_error("cannot write " + (dir_ / name).string());
        }
    }
    fs::permissions(dir_ / name, fs::perms(0644));
    OwnByRunner(dir_ / name);
}

// An existing copy is overwritten. Unlike Write, this does not hand the file to the runner: the
// mode lets the runner read it, and run it if `executable` is set, but when the tests run as root
// the runner cannot change it.
fs::path Sandbox::Install(const fs::path& from, const std::string& name, bool executable) const {
    const fs::path to = dir_ / name;
    std::lock_guard lock(FilesAndSpawns());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(executable ? 0755 : 0644));
    return to;
}

// A file that does not exist reads as an empty string. Callers depend on this for a clock log that
// has not been written and for logs of proxies that were not started.
std::string Sandbox::Read(const std::string& name) const {
    std::ifstream file(dir_ / name, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// --- Child -----------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const fs::path& cwd) {
    // O_CLOEXEC keeps both pipes out of children started by other threads. A stray copy of a write
    // end would hold the pipe open, and the reader would not see its end.
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(SystemError("pipe2"));
    }
    // The arrays point into the strings of `argv` and `env`, which must stay unchanged until
    // posix_spawn returns. Both end with a null pointer, as exec requires.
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order. The duplicates made as descriptors 1 and 2 do
    // not carry O_CLOEXEC, so they survive the exec while the original pipe ends close.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The signal mask and ignored signals are inherited through exec. The child therefore starts
    // with nothing blocked and with SIGPIPE at its default action, whatever the test process has
    // set.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int failed = 0;
    {
        std::lock_guard lock(FilesAndSpawns());
        // Taken after the lock is held, so time spent waiting for other threads' file copies does
        // not count as run time.
        started_ = SteadyClock::now();
        failed = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), vars.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its write ends; otherwise read would never report the end of the
    // output, even after the child is gone.
    close(out[1]);
    close(err[1]);
    // posix_spawn returns the error number instead of setting errno, so strerror gets `failed`.
    // The threads do not exist yet, so the read ends are closed here.
    if (failed != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
    // The threads start last, once pid_ is valid and nothing below can throw over a running child.
    // From here on the reader thread owns the two read ends and closes them.
    reaper_ = std::thread([this] { Reap(); });
    reader_ = std::thread([this, o = out[0], e = err[0]] { ReadOutput(o, e); });
}

Child::~Child() {
    // The order matters: the kill lets the reaper finish, and its reaped_ flag is what starts the
    // reader's own time limit. Both threads use members of this object, so they are joined before
    // those are destroyed.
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
    // The end is stamped before waiting for the lock, so a busy reader or caller does not delay
    // the recorded time.
    const TimePoint at = SteadyClock::now();
    std::lock_guard lock(mutex_);
    ended_ = true;
    ended_at_ = at;
    // A normal exit gives its own status, a signal gives 128 plus its number as a shell does:
    // SIGKILL, number 9, gives 137.
    exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    // The process is already a zombie, so this waitpid returns at once although the lock is held.
    // The flags change under the same lock, so Signal() sees either a pid that is still ours or
    // reaped_ set.
    int status = 0;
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
        // The 100 ms limit makes the loop come round without output, so that it can notice reaped_
        // and give up. A finished pipe has its fd set to -1, which poll ignores.
        const int ready = poll(fds, 2, 100);
        // One reading of the clock serves the whole round, so lines that arrive in the same chunk
        // carry the same time.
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
                p.fd = -1;
                --open;
                continue;
            }
            if (p.fd == err) {
                errors_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            // A chunk may end inside a line, so the rest waits in partial_: "ab\ncd" yields the
            // line "ab" and keeps "cd" for the next read. A carriage return before the newline is
            // removed, so tests compare plain text.
            partial_.append(chunk, static_cast<std::size_t>(n));
            std::size_t end = 0;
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
        // Two seconds are granted once the child is reaped, for output still in the pipes. This
        // must stay below the three seconds that Lines(), ErrorText() and the destructor wait for
        // outputDone_.
        if (reaped_ && !giveUpAt) {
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
    // A last line without a newline is still reported, stamped with the end of reading and not
    // with its arrival.
    if (!partial_.empty()) {
        lines_.push_back({partial_, SteadyClock::now()});
        partial_.clear();
    }
    outputDone_ = true;
    changed_.notify_all();
}

// True once the child has ended, false when the limit passes first; the child then keeps running.
// Its output may still be incomplete on return, which Lines() and ErrorText() allow for.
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
    // After the reaping the kernel may give the pid to another process, so a late signal is
    // dropped.
    if (!reaped_) {
        kill(pid_, signal);
    }
}

void Child::Kill() {
    Signal(SIGKILL);
    // Waiting here lets callers read the exit code directly after Kill().
    WaitForExit(std::chrono::seconds(30));
}

// Has a meaning only after the child has ended, as does EndedAt(); call WaitForExit() or Kill()
// first.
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
    // For a child that has ended, this waits up to three seconds for the reader to finish, so the
    // last lines are included. For a running child it returns at once with the complete lines read
    // so far.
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

// --- the program -----------------------------------------------------------

const std::string& ShimProblem() {
    // The probe runs once per test process, on the first call, and later calls return the stored
    // answer. Threads that arrive during the first call wait for it.
    static const std::string problem = CheckShim();
    return problem;
}

ProgramRun::ProgramRun(const std::vector<std::string>& args, const std::string& settings,
                       bool clockSetSucceeds, const std::vector<std::string>& env) {
    // Checked before anything is installed: without a working shim the program's clock calls would
    // not be caught.
    if (!ShimProblem().empty()) {
        throw std::runtime_error(ShimProblem());
    }
    const fs::path program = sandbox_.Install(ADJUST_E2E_PROGRAM, "adjust", true);
    const fs::path shim = sandbox_.Install(ADJUST_E2E_SHIM, "clockshim.so", false);
    // Empty settings mean that no settings file exists at all, which is a different case from an
    // empty file.
    if (!settings.empty()) {
        sandbox_.Write("adjust.dat", settings);
    }
    std::vector<std::string> command = {program.string()};
    command.insert(command.end(), args.begin(), args.end());
    const std::string result =
        std::string("ADJUST_TEST_CLOCK_RESULT=") + (clockSetSucceeds ? "ok" : "refuse");
    std::vector<std::string> extra = env;
    extra.push_back(result);
    // The working directory is the sandbox, where the program's copy and its settings file lie
    // side by side.
    child_ = std::make_unique<Child>(AsRunner(command), RunnerEnvironment(sandbox_, shim, extra),
                                     sandbox_.Dir());
}

std::vector<ClockCall> ProgramRun::ClockCalls() const {
    return ParseClockLog(sandbox_.Read("clock.log"));
}

// Gives the arrival time of the first matching line, or nothing if there is none. With `prefix`
// the text has to match only the start of the line.
std::optional<TimePoint> ProgramRun::LineTime(std::string_view text, bool prefix) {
    for (const Line& line : child_->Lines()) {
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

// Safe to call during a run, though the final line with the duration and exit code appears only
// once the child has ended.
std::string ProgramRun::Transcript() {
    std::string text = "--- output (seconds after start)\n";
    for (const Line& line : child_->Lines()) {
        char at[32];
        std::snprintf(at, sizeof at, "%7.3f ", SecondsBetween(child_->StartedAt(), line.at));
        text += at + line.text + "\n";
    }
    text += "--- errors\n" + child_->ErrorText() + "--- clock calls\n" + sandbox_.Read("clock.log");
    if (!child_->Running()) {
        text += "--- ended after " +
                std::to_string(SecondsBetween(child_->StartedAt(), child_->EndedAt())) +
                " s with " + std::to_string(child_->ExitCode()) + "\n";
    }
    return text;
}

// Keys keep the order of the list and lines end in CR LF: {"port", "80"} becomes "port=80" below
// the [setup] heading. Values are written as they are, without escaping.
std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string text = "\r\n[setup]\r\n";
    for (const auto& [key, value] : keys) {
        text += key + "=" + value + "\r\n";
    }
    return text;
}

// --- loopback servers ------------------------------------------------------

ServedPort::ServedPort() {
    listen_ = ListenOnLoopback(16, port_);
    // When a constructor throws, its destructor does not run, so the listening socket is closed
    // here.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        close(listen_);
        throw std::runtime_error(SystemError("pipe2"));
    }
}

ServedPort::~ServedPort() {
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
}

void ServedPort::Stop() const {
    // No code here reads this byte, so the pipe stays readable for good. Each later wait on it
    // also returns at once, and one write stops a server wherever it is waiting.
    const char stop = 'x';
    static_cast<void>(write(wake_[1], &stop, 1));
}

TimeServer::TimeServer(Reply reply, int offsetSeconds) : reply_(reply), offset_(offsetSeconds) {
    // The thread starts in the constructor's body, after reply_ and offset_ have been set, since
    // Serve() reads them.
    thread_ = std::thread([this] { Serve(); });
}

TimeServer::~TimeServer() {
    // The thread has to be gone before served_ closes the descriptors that it polls.
    served_.Stop();
    thread_.join();
}

std::vector<TimeServer::Visit> TimeServer::Visits() {
    std::lock_guard lock(mutex_);
    return visits_;
}

bool TimeServer::WaitForClosed(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts visits with a recorded close on each notification and returns false if the limit
    // passes first. A count of 0 is met at once.
    return changed_.wait_for(lock, limit, [&] {
        std::size_t closed = 0;
        for (const Visit& visit : visits_) {
            closed += visit.closed ? 1 : 0;
        }
        return closed >= count;
    });
}

// Waits without a limit for data on `fd` or for the stop byte. If both are there, stopping wins
// and the result is false.
bool TimeServer::WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {served_.Wake(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return (fds[1].revents & POLLIN) == 0;
}

void TimeServer::Serve() {
    for (;;) {
        if (!WaitReadable(served_.Listening())) {
            return;
        }
        const int fd = accept4(served_.Listening(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Connections are handled one after another. While one is held open, later clients
            // connect into the backlog but are not answered.
            Handle(fd);
            close(fd);
        }
    }
}

void TimeServer::Handle(int fd) {
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        visits_.push_back({});
        visits_.back().accepted = SteadyClock::now();
        // The visit is remembered by index, because its place in memory can change when the vector
        // grows.
        index = visits_.size() - 1;
    }
    // Each change to the visit goes through here, so it is made under the lock and wakes
    // WaitForClosed().
    auto update = [&](auto change) {
        std::lock_guard lock(mutex_);
        change(visits_[index]);
        changed_.notify_all();
    };

    // The request ends with its empty line; whatever comes is kept.
    std::string request;
    bool open = true;
    // The size limit ends the loop for a client that never sends an empty line. In that case
    // `open` stays true and the request so far is answered.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        char chunk[4096];
        if (!WaitReadable(fd)) {
            return;
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            open = false;
            break;
        }
        request.append(chunk, static_cast<std::size_t>(n));
    }
    update([&](Visit& v) { v.request = request; });

    if (open && reply_ != Reply::Silent) {
        // Page time and local time come from one reading of the clock. With an offset of 30 at
        // 12:00:00.2 the page shows 12:00:30, while localTime records 12:00:00.
        const timespec now = MidSecond();
        const std::time_t shown = now.tv_sec + offset_;
        std::tm local{};
        localtime_r(&shown, &local);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%a %b %d %Y %H:%M:%S", &local);
        char hms[16];
        std::strftime(hms, sizeof hms, "%H:%M:%S", &local);
        std::tm unshifted{};
        localtime_r(&now.tv_sec, &unshifted);
        char localHms[16];
        std::strftime(localHms, sizeof localHms, "%H:%M:%S", &unshifted);
        const std::string page =
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
            "<html><head><script type=\"text/javascript\">\n"
            "var serverTime = Date.parse(\"" +
            std::string(stamp) +
            "\");\n"
            "</script></head><body>time</body></html>\n";
        SendAll(fd, page);
        update([&](Visit& v) {
            v.replied = SteadyClock::now();
            v.pageTime = hms;
            v.localTime = localHms;
        });
        if (reply_ == Reply::Page) {
            // Shutting down the sending side tells the client that the page is complete. The close
            // is recorded right after it, and Serve() closes the descriptor on return.
            shutdown(fd, SHUT_WR);
            update([](Visit& v) { v.closed = SteadyClock::now(); });
            return;
        }
    }
    // Hold the connection until the other side closes it.
    while (open) {
        char chunk[4096];
        if (!WaitReadable(fd)) {
            return;
        }
        open = recv(fd, chunk, sizeof chunk, 0) > 0;
    }
    // Here the recorded close is the client's, or a failed recv, unlike the Page case, where it is
    // our own. A client that left before finishing its request also ends up here.
    update([](Visit& v) { v.closed = SteadyClock::now(); });
}

// Gives the shifted time to show and the unshifted local time, both from one clock reading taken
// away from the turn of a second. An offset past midnight wraps: 23:59:50 plus 30 shows 00:00:20.
PageTime PageTimeOfDay(int offsetSeconds) {
    const timespec now = MidSecond();
    const std::time_t shown = now.tv_sec + offsetSeconds;
    std::tm shownTm{};
    std::tm localTm{};
    localtime_r(&shown, &shownTm);
    localtime_r(&now.tv_sec, &localTm);
    char shownText[16];
    char localText[16];
    std::strftime(shownText, sizeof shownText, "%H:%M:%S", &shownTm);
    std::strftime(localText, sizeof localText, "%H:%M:%S", &localTm);
    return {shownText, localText};
}

namespace {

// Waits until `fd` has any of `events` or `wake` is readable (the server is
// stopping) or `timeoutMs` passes (-1: no limit). True for `fd`'s events.
bool WaitFor(int fd, short events, int wake, int timeoutMs) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // An error or hang-up on `fd` also counts as an event, so true does not promise data: the
        // following recv or send tells which it was. Stopping wins over events on `fd`.
        return ready > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
    }
}

// A poll with a zero time-out looks without waiting and leaves the stop byte in the pipe.
bool Stopping(int wake) {
    pollfd fd = {wake, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
}

// The receive queue of the loopback TCP socket bound to `localPort` and
// connected to `remotePort`, as the kernel lists it; nothing when it is not
// listed.
std::optional<unsigned long> ReceiveQueue(std::uint16_t localPort, std::uint16_t remotePort) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        unsigned localAddress = 0;
        unsigned local = 0;
        unsigned remoteAddress = 0;
        unsigned remote = 0;
        unsigned state = 0;
        unsigned long tx = 0;
        unsigned long rx = 0;
        // The kernel lists addresses and ports in hexadecimal, so ":1F90" is port 8080. The row
        // number is skipped with %*u and does not count towards the seven fields. A row is chosen
        // by its two ports; the addresses are read just to get past them.
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress, &local,
                        &remoteAddress, &remote, &state, &tx, &rx) == 7 &&
            local == localPort && remote == remotePort) {
            return rx;
        }
    }
    return std::nullopt;
}

}  // namespace

// Returns true once the kernel has taken all bytes, which does not mean that the client has read
// them; WaitUntilTaken() checks that. sent_ grows with each partial send, so it is right even when
// the call fails.
bool ScriptedServer::Peer::Send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The send buffer is full. Waiting in WaitFor() instead of in a blocking send lets the
        // server's stop interrupt a script whose client does not read.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd_, POLLOUT, wake_, -1)) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

bool ScriptedServer::Peer::Pause(std::chrono::milliseconds pause) {
    pollfd fd = {wake_, POLLIN, 0};
    const TimePoint until = SteadyClock::now() + pause;
    for (;;) {
        // The remaining time is computed anew on each round, so an interrupted poll does not
        // lengthen the pause. False means that the server is stopping and the script should
        // return.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
        if (left.count() <= 0) {
            return true;
        }
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return false;
        }
    }
}

bool ScriptedServer::Peer::WaitUntilTaken(std::chrono::milliseconds limit) {
    sockaddr_in self{};
    sockaddr_in client{};
    socklen_t size = sizeof self;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &size) != 0) {
        return false;
    }
    size = sizeof client;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&client), &size) != 0) {
        return false;
    }
    const TimePoint until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until && !Stopping(wake_)) {
        int unacknowledged = 0;
        // The ports are given from the client's side: its own port is the local one in its row,
        // ours the remote one. The client must therefore run on the same machine and network
        // namespace.
        const auto queued = ReceiveQueue(ntohs(client.sin_port), ntohs(self.sin_port));
        // Both queues must be empty: SIOCOUTQ counts bytes the client's kernel has not
        // acknowledged, the table those its program has not read. An unlisted client socket does
        // not count as taken, so the loop goes on until the limit.
        if (ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 && queued &&
            *queued == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void ScriptedServer::Peer::Reset() {
    if (reset_) {
        return;
    }
    // Lingering switched on with a time of zero makes close discard unsent data and send a reset.
    // Nothing is sent yet: the reset follows when Serve() closes the descriptor after the script.
    const linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    reset_ = true;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
    served_.Stop();
    thread_.join();
}

std::vector<ScriptedServer::Visit> ScriptedServer::Visits() {
    std::lock_guard lock(mutex_);
    return visits_;
}

void ScriptedServer::Serve() {
    while (WaitFor(served_.Listening(), POLLIN, served_.Wake(), -1)) {
        // The accepted socket does not block, so waiting happens in WaitFor(), where the wake pipe
        // is watched too.
        const int fd = accept4(served_.Listening(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            Handle(fd);
            close(fd);
        }
    }
}

void ScriptedServer::Handle(int fd) {
    const int on = 1;
    // Without this, a small piece sent by the script could be held back until earlier data is
    // acknowledged, and the script's timing would not reach the client.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        visits_.push_back({});
        visits_.back().accepted = SteadyClock::now();
        index = visits_.size() - 1;
    }
    std::string request;
    bool open = true;
    while (open && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        if (!WaitFor(fd, POLLIN, served_.Wake(), -1)) {
            return;
        }
        char chunk[4096];
        // With a non-blocking socket, EAGAIN and EINTR just mean another round. A result of 0 or
        // another error means that the client is gone.
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            request.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            open = false;
        }
    }
    {
        std::lock_guard lock(mutex_);
        visits_[index].request = request;
    }
    Peer peer(fd, served_.Wake(), request);
    // The script does not run for a client that closed before its request was complete; the visit
    // still keeps what arrived.
    if (open) {
        script_(peer);
    }
    // The close that ends the script: a reset is sent by the close itself;
    // otherwise our side is shut down and the client's close awaited, so the
    // client sees the end of the data, never a reset.
    if (!peer.reset_) {
        shutdown(fd, SHUT_WR);
    }
    {
        std::lock_guard lock(mutex_);
        // Stored before the wait for the client's close, so Visits() can show the outcome while
        // the client still holds its side open.
        visits_[index].sent = peer.sent_;
        visits_[index].ended = SteadyClock::now();
        visits_[index].reset = peer.reset_;
    }
    // Further data is read and thrown away: closing with unread data would send a reset. A
    // requested reset skips the wait.
    while (!peer.reset_ && WaitFor(fd, POLLIN, served_.Wake(), -1)) {
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
}

PeakMemory::PeakMemory(Child& child) : child_(child) {
    // The kernel keeps VmHWM as the highest resident size so far, so sampling every 20 ms misses
    // only growth after the last reading. The thread uses child_ by reference, so the child must
    // outlive this object.
    thread_ = std::thread([this] {
        const std::string path = "/proc/" + std::to_string(child_.Pid()) + "/status";
        while (!stop_ && child_.Running()) {
            long hwm = 0;
            {
                std::ifstream status(path);
                std::string line;
                while (std::getline(status, line)) {
                    if (line.rfind("VmHWM:", 0) == 0) {
                        // atol starts after the six characters of "VmHWM:", skips the blanks and
                        // stops before the unit, so the value is in kB.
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
    // Waits up to 60 seconds for the child, so the peak covers the run to its end. Joining before
    // reading peak_ ensures that the thread no longer writes it; the joinable() test allows
    // repeated calls and the later destructor.
    child_.WaitForExit(std::chrono::seconds(60));
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    return peak_;
}

StalledPort::StalledPort() {
    // With a backlog of 0 the accept queue holds one connection; ours fills
    // it and is never accepted.
    listen_ = ListenOnLoopback(0, port_);
    // The kernel completes this connection without an accept. With the queue then full, Linux
    // leaves further handshakes unanswered, so a client's connect hangs instead of failing.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (filler_ < 0 ||
        connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const std::string error = SystemError("filling the accept queue");
        close(listen_);
        if (filler_ >= 0) {
            close(filler_);
        }
        throw std::runtime_error(error);
    }
}

StalledPort::~StalledPort() {
    close(filler_);
    close(listen_);
}

RefusingPort::RefusingPort() {
    // The socket is bound but does not listen, so connections are refused, and holding it keeps
    // other processes from taking the port.
    fd_ = ListenOnLoopback(-1, port_);
}

RefusingPort::~RefusingPort() {
    close(fd_);
}

// --- proxies ---------------------------------------------------------------

namespace {

// Gives one line per port: {443, 8443} yields two ConnectPort lines, an empty list none.
std::string ConnectPortLines(const std::vector<std::uint16_t>& ports) {
    std::string lines;
    for (const std::uint16_t port : ports) {
        lines += "ConnectPort " + std::to_string(port) + "\n";
    }
    return lines;
}

}  // namespace

std::string Proxy::Program(Kind kind) {
    // An empty result means that the proxy cannot be run here, which tests use to skip their case.
    const std::string path = kind == Kind::Squid       ? ADJUST_E2E_SQUID
                             : kind == Kind::Tinyproxy ? ADJUST_E2E_TINYPROXY
                                                       : ADJUST_E2E_APACHE;
    return !path.empty() && access(path.c_str(), X_OK) == 0 ? path : std::string();
}

Proxy::Proxy(Kind kind, std::vector<std::uint16_t> connectPorts)
    : connectPorts_(std::move(connectPorts)) {
    // The port is chosen free and then handed over, so another process can
    // take it in between; try again then.
    for (int attempt = 0; attempt < 3 && !up_; ++attempt) {
        up_ = Start(kind);
    }
}

Proxy::~Proxy() {
    if (child_) {
        child_->Kill();
    }
}

bool Proxy::Start(Kind kind) {
    // The child of a failed attempt must be gone before its configuration is rewritten in the same
    // sandbox.
    if (child_) {
        child_->Kill();
        child_.reset();
    }
    const std::string program = Program(kind);
    if (program.empty()) {
        problem_ = "not installed";
        return false;
    }
    {
        // Binding and closing at once finds a free port number, which then goes into the
        // configuration.
        const int probe = ListenOnLoopback(1, port_);
        close(probe);
    }
    const std::string dir = sandbox_.Dir().string();
    const std::string port = std::to_string(port_);
    std::vector<std::string> command;
    if (kind == Kind::Squid) {
        // Memory only, no helpers, no lookups of its own; logs stay here.
        sandbox_.Write("squid.conf", "http_port 127.0.0.1:" + port +
                                         "\n"
                                         "pinger_enable off\n"
                                         "dns_nameservers 127.0.0.1\n"
                                         "visible_hostname localhost\n"
                                         "cache_mem 8 MB\n"
                                         "cache deny all\n"
                                         "pid_filename " +
                                         dir + "/squid.pid\n" + "cache_log " + dir +
                                         "/cache.log\n"
                                         "access_log none\n"
                                         "cache_store_log none\n"
                                         "coredump_dir " +
                                         dir +
                                         "\n"
                                         "netdb_filename none\n"
                                         "shutdown_lifetime 0 seconds\n"
                                         "http_access allow all\n");
        // -N keeps squid in the foreground; -X for Apache and -d for tinyproxy do the same. A
        // proxy that went to the background would look like one that ended, and Kill() would miss
        // it.
        command = {program, "-N", "-f", dir + "/squid.conf"};
    } else if (kind == Kind::Apache) {
        // A forward proxy in one process in the foreground; all its files
        // stay here.
        const std::string modules = ADJUST_E2E_APACHE_MODULES;
        sandbox_.Write("apache.conf", "ServerRoot \"" + dir +
                                          "\"\n"
                                          "ServerName localhost\n"
                                          "Listen 127.0.0.1:" +
                                          port +
                                          "\n"
                                          "PidFile " +
                                          dir +
                                          "/apache.pid\n"
                                          "ErrorLog " +
                                          dir +
                                          "/error.log\n"
                                          "DefaultRuntimeDir " +
                                          dir +
                                          "\n"
                                          "Mutex file:" +
                                          dir +
                                          " default\n"
                                          "LoadModule mpm_event_module " +
                                          modules +
                                          "/mod_mpm_event.so\n"
                                          "LoadModule authz_core_module " +
                                          modules +
                                          "/mod_authz_core.so\n"
                                          "LoadModule proxy_module " +
                                          modules +
                                          "/mod_proxy.so\n"
                                          "LoadModule proxy_http_module " +
                                          modules +
                                          "/mod_proxy_http.so\n"
                                          "ProxyRequests On\n"
                                          "<Proxy \"*\">\n"
                                          "Require all granted\n"
                                          "</Proxy>\n");
        command = {program, "-f", dir + "/apache.conf", "-X"};
    } else {
        sandbox_.Write("tinyproxy.conf", "Port " + port +
                                             "\n"
                                             "Listen 127.0.0.1\n"
                                             "Timeout 60\n"
                                             "MaxClients 16\n"
                                             "LogLevel Info\n"
                                             "LogFile \"" +
                                             dir + "/tinyproxy.log\"\n" + "PidFile \"" + dir +
                                             "/tinyproxy.pid\"\n"
                                             "Allow 127.0.0.1\n"
                                             "DisableViaHeader Yes\n" +
                                             ConnectPortLines(connectPorts_));
        command = {program, "-d", "-c", dir + "/" + "tinyproxy.conf"};
    }
    // The proxy gets neither the shim nor a sanitizer runtime, because Dropped() removes
    // LD_PRELOAD and nothing puts it back.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!Dropped(*entry)) {
            env.emplace_back(*entry);
        }
    }
    env.push_back("HOME=" + sandbox_.File("home").string());
    child_ = std::make_unique<Child>(AsRunner(command), env, sandbox_.Dir());
    const TimePoint limit = SteadyClock::now() + std::chrono::seconds(15);
    while (SteadyClock::now() < limit) {
        if (!child_->Running()) {
            // The log names of all three proxies are read; those that this kind did not write come
            // back empty.
            problem_ = "ended at start: " + child_->ErrorText() + sandbox_.Read("cache.log") +
                       sandbox_.Read("tinyproxy.log") + sandbox_.Read("error.log");
            return false;
        }
        // An accepted connection is the sign of readiness, since the proxies print no common
        // message to wait for.
        if (ConnectsTo(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "did not listen within 15 s: " + child_->ErrorText();
    return false;
}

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

// Tests can call this before building an origin: an empty result means that Python can be executed
// and the library read.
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
    // The reason is kept in problem_ and the constructor returns normally, leaving child_ null and
    // port_ unset by this code.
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
    // The assignments follow env as arguments, and env places them in the environment before it
    // starts Python. A shift of 0 is written as "+0s", since the minus sign comes from to_string
    // alone.
    child_ = std::make_unique<Child>(
        AsRunner({"/usr/bin/env", std::string("LD_PRELOAD=") + ADJUST_E2E_FAKETIME,
                  "FAKETIME=" + shift, "FAKETIME_DONT_FAKE_MONOTONIC=1",
                  "PYTHONDONTWRITEBYTECODE=1", ADJUST_E2E_PYTHON,
                  sandbox_.File("origin.py").string()}),
        env, sandbox_.Dir());
    const TimePoint limit = SteadyClock::now() + std::chrono::seconds(15);
    // The loop ends early if the child dies, so a script that fails at once does not cost the full
    // 15 seconds.
    while (SteadyClock::now() < limit && child_->Running()) {
        for (const Line& line : child_->Lines()) {
            if (line.text.starts_with("PORT ")) {
                // "PORT " has five characters, so "PORT 8080" gives 8080.
                port_ = static_cast<std::uint16_t>(std::stoi(line.text.substr(5)));
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    problem_ = "the origin did not come up: " + child_->ErrorText();
}

// Each entry pairs the seconds and text of a Date header with the moment its report was read, by
// the harness's own unshifted clock.
std::vector<DateOrigin::Sent> DateOrigin::Dates() {
    std::vector<Sent> sent;
    if (!child_) {
        return sent;
    }
    for (const Line& line : child_->Lines()) {
        if (line.text.starts_with("DATE ")) {
            const std::size_t space = line.text.find(' ', 5);
            sent.push_back(
                {std::stoll(line.text.substr(5, space - 5)), line.text.substr(space + 1), line.at});
        }
    }
    return sent;
}

}  // namespace e2e
