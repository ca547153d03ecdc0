// Harness for running the real program as a user runs it: in a fresh folder,
// as an unprivileged user without CAP_SYS_TIME, with its clock setters caught
// by the preloaded shim, against loopback servers and proxies started here.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

// Seconds from `from` to `to` (negative when `to` comes first).
double SecondsBetween(TimePoint from, TimePoint to);

// A fresh folder, owned by the user the program runs as, with a private HOME
// and XDG_RUNTIME_DIR inside. Removed with everything in it at the end.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    std::filesystem::path File(const std::string& name) const { return dir_ / name; }

    // Writes a file that the runner owns and can rewrite.
    void Write(const std::string& name, const std::string& content) const;
    // Copies a file in, readable (and executable when `executable`) by the
    // runner, and returns its new path.
    std::filesystem::path Install(const std::filesystem::path& from, const std::string& name,
                                  bool executable) const;
    // The file's content, or the empty text when it does not exist.
    std::string Read(const std::string& name) const;

private:
    std::filesystem::path dir_;
};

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

// One call of a clock setter that the shim caught.
struct ClockCall {
    std::string name;
    long long clock = -1;
    bool hasTarget = false;
    long long sec = 0;
    long long nsec = 0;
    long long delta = 0;
    long long nowNsec = 0;
    // A relative change (clock_adjtime, adjtimex): its whole offset in
    // microseconds and the modes it asked for.
    std::optional<long long> offsetUs;
    long long modes = 0;
};

// Why the program must not be run, or the empty text: the runner could hold
// CAP_SYS_TIME, or the shim does not catch the clock setters of a program run
// the way the program is run. Checked once per test process.
const std::string& ShimProblem();

// The program `adjust`, copied into its own sandbox with `settings` as its
// adjust.dat (no file when empty), started with `args`. With
// `clockSetSucceeds` the shim reports success to the program, otherwise
// EPERM as for an unprivileged user.
class ProgramRun {
public:
    // `env` entries (NAME=value) replace the program's variables of the same
    // name, such as TZ; an entry NAME alone leaves that variable unset.
    ProgramRun(const std::vector<std::string>& args, const std::string& settings,
               bool clockSetSucceeds = false, const std::vector<std::string>& env = {});

    Child& Process() { return *child_; }
    const Sandbox& Folder() const { return sandbox_; }

    std::vector<ClockCall> ClockCalls() const;
    // When the first output line equal to `text` (or starting with it, with
    // `prefix`) was written.
    std::optional<TimePoint> LineTime(std::string_view text, bool prefix = false);
    bool HasLine(std::string_view text, bool prefix = false) {
        return LineTime(text, prefix).has_value();
    }
    std::vector<std::string> Texts();
    // Output, errors and caught clock calls, for failure messages.
    std::string Transcript();

private:
    Sandbox sandbox_;
    std::unique_ptr<Child> child_;
};

// Settings file text: the section header and the given key=value lines, with
// CR LF line ends.
std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& keys);

// A listening loopback socket and the pipe that tells the thread serving it
// to stop: the thread polls both, and Stop() makes the pipe readable. Its
// owner joins that thread before the descriptors are closed here.
class ServedPort {
public:
    ServedPort();
    ~ServedPort();
    ServedPort(const ServedPort&) = delete;
    ServedPort& operator=(const ServedPort&) = delete;

    int Listening() const { return listen_; }
    // Readable once Stop() has been called.
    int Wake() const { return wake_[0]; }
    std::uint16_t Port() const { return port_; }
    void Stop() const;

private:
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
};

// How a loopback server treats a connection after reading the request.
enum class Reply {
    Page,          // the time page, then close
    PageThenHold,  // the time page, then keep the connection open
    Silent,        // nothing, and keep the connection open
};

// A loopback HTTP server that answers with a page holding
// Date.parse("... HH:MM:SS") for the local time plus `offsetSeconds`. The
// page is sent well inside a second, so a reader of the local clock at its
// arrival sees the same second. It serves one connection at a time and keeps
// what it saw.
class TimeServer {
public:
    struct Visit {
        TimePoint accepted{};
        std::string request;
        std::optional<TimePoint> replied;  // page sent
        std::optional<TimePoint> closed;   // connection ended, by either side
        std::string pageTime;              // the HH:MM:SS sent
        std::string localTime;             // the local HH:MM:SS when it was sent
    };

    TimeServer(Reply reply, int offsetSeconds);
    ~TimeServer();
    TimeServer(const TimeServer&) = delete;
    TimeServer& operator=(const TimeServer&) = delete;

    std::uint16_t Port() const { return served_.Port(); }
    std::vector<Visit> Visits();
    // Waits until `count` connections have ended (or `limit` has passed).
    bool WaitForClosed(std::size_t count, std::chrono::milliseconds limit);

private:
    void Serve();
    void Handle(int fd);
    bool WaitReadable(int fd);

    Reply reply_;
    int offset_;
    ServedPort served_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Visit> visits_;
    std::thread thread_;
};

// A time of day for a page: `shown` is the local time plus `offsetSeconds`,
// `local` the local time itself, both HH:MM:SS, read 100..600 ms into a
// second, so that a reader of the local clock at the page's arrival sees the
// same second.
struct PageTime {
    std::string shown;
    std::string local;
};
PageTime PageTimeOfDay(int offsetSeconds);

// A loopback server whose every reply a script writes: which bytes, in which
// pieces, with which pauses, and whether the connection ends with an orderly
// close or a reset. It serves one connection at a time.
class ScriptedServer {
public:
    // One accepted connection, handed to the script once its request (up to
    // the empty line) has been read.
    class Peer {
    public:
        const std::string& Request() const { return request_; }
        // Sends all of `bytes`; false once the client is gone or the server
        // is stopping.
        bool Send(std::string_view bytes);
        // Waits; false when the server is stopping.
        bool Pause(std::chrono::milliseconds pause);
        // Waits until the client has read everything sent so far: nothing is
        // left unacknowledged here and the kernel shows the client's receive
        // queue empty. So the next piece arrives as a read of its own.
        bool WaitUntilTaken(std::chrono::milliseconds limit);
        // Makes the close that follows the script a reset (SO_LINGER 0)
        // instead of the orderly end of the data.
        void Reset();

    private:
        friend class ScriptedServer;
        Peer(int fd, int wake, std::string request)
            : fd_(fd), wake_(wake), request_(std::move(request)) {}
        int fd_;
        int wake_;
        std::string request_;
        std::size_t sent_ = 0;
        bool reset_ = false;
    };
    using Script = std::function<void(Peer&)>;

    struct Visit {
        TimePoint accepted{};
        std::string request;
        std::size_t sent = 0;
        // When the script's end closed our side (shut down for writing, or
        // reset).
        std::optional<TimePoint> ended;
        bool reset = false;
    };

    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return served_.Port(); }
    std::vector<Visit> Visits();

private:
    void Serve();
    void Handle(int fd);

    Script script_;
    ServedPort served_;
    std::mutex mutex_;
    std::vector<Visit> visits_;
    std::thread thread_;
};

// A loopback TCP relay in front of a TLS origin, placed as someone on the
// network path would be: it reads only the TLS record headers, passes the
// handshake at once, and treats the server's records that follow the
// client's first application-data record (its request, sent with its
// Finished) as its mode says. It serves one connection at a time.
class TlsRelay {
public:
    enum class Mode {
        Pass,                 // pass them as they come
        Hold,                 // hold them until `hold` after the request
        CutAfterFirstRecord,  // pass the first, then close both connections
                              // with a TCP close, no TLS close_notify
    };
    struct Visit {
        TimePoint request{};                // the client's request came
        std::optional<TimePoint> released;  // the first reply byte was passed on
        bool cut = false;                   // the connections were closed after one record
    };

    TlsRelay(std::uint16_t origin, Mode mode,
             std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    ~TlsRelay();
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    std::uint16_t Port() const { return served_.Port(); }
    std::vector<Visit> Visits();

private:
    void Serve();
    void Handle(int client);

    std::uint16_t origin_;
    Mode mode_;
    std::chrono::milliseconds hold_;
    ServedPort served_;
    std::mutex mutex_;
    std::vector<Visit> visits_;
    std::thread thread_;
};

// The peak resident memory (VmHWM) of a child, sampled from its start until
// its end.
class PeakMemory {
public:
    explicit PeakMemory(Child& child);
    ~PeakMemory();
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    // Once the child has ended: the largest VmHWM seen, in kB (0 if none was
    // read).
    long Kb();

private:
    Child& child_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

// A loopback port whose connections are never completed: its accept queue is
// full, so new connection requests are dropped and the connecting side waits.
class StalledPort {
public:
    StalledPort();
    ~StalledPort();
    StalledPort(const StalledPort&) = delete;
    StalledPort& operator=(const StalledPort&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    int listen_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that refuses connections: bound, so no one else takes it,
// but not listening.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A real HTTP proxy from the system, run unprivileged in the foreground on a
// loopback port with a configuration of our own.
class Proxy {
public:
    enum class Kind { Squid, Tinyproxy, Apache };
    // The program's path, or the empty text when it is not installed.
    static std::string Program(Kind kind);

    // `connectPorts`: for tinyproxy, the only ports it lets CONNECT reach
    // (all when empty). squid's configuration here lets CONNECT reach any.
    explicit Proxy(Kind kind, std::vector<std::uint16_t> connectPorts = {});
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // False (with Problem() telling why) when it did not come up.
    bool Up() const { return up_; }
    const std::string& Problem() const { return problem_; }
    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return child_ ? child_->Pid() : -1; }

private:
    bool Start(Kind kind);

    std::vector<std::uint16_t> connectPorts_;
    Sandbox sandbox_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    bool up_ = false;
    std::string problem_;
};

// Python's http.server on a loopback port, run as the runner with its wall
// clock shifted by `shiftSeconds` through libfaketime (preloaded into it
// alone). It answers every GET with a short page and the Date header that
// http.server writes, and sends the reply 0.2 to 0.5 s into a second of its
// clock, whose fraction is the real clock's: a reply that reaches a reader
// within half a second bears the second it arrives in, plus the shift.
class DateOrigin {
public:
    // Why it cannot run here (python3 or libfaketime missing), or the empty text.
    static std::string Missing();

    explicit DateOrigin(int shiftSeconds);
    DateOrigin(const DateOrigin&) = delete;
    DateOrigin& operator=(const DateOrigin&) = delete;

    bool Up() const { return port_ != 0; }
    const std::string& Problem() const { return problem_; }
    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return child_ ? child_->Pid() : -1; }

    struct Sent {
        long long seconds;  // the Date value as seconds since the epoch
        std::string value;  // the Date value as sent
        TimePoint at;
    };
    std::vector<Sent> Dates();

private:
    Sandbox sandbox_;
    std::unique_ptr<Child> child_;
    std::uint16_t port_ = 0;
    std::string problem_;
};

}  // namespace e2e
