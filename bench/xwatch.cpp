// Starts a program on an X display and watches it from outside, the same way
// for every program: how long until its top-level window is mapped and every
// pixel of it has been drawn, its peak memory, and, on request, what it costs
// while it sits idle. The program is not changed or told anything.
//
//   adjust_xwatch [options] -- command [args...]
//     --preload PATH    LD_PRELOAD for the command only; the run fails unless
//                       the library shows in the program's memory map
//     --output PATH     where the command's output goes (default /dev/null)
//     --settle-ms N     wait after the window is painted before memory is
//                       read (default 500)
//     --idle-ms N       then count CPU time, context switches, wake-ups
//                       (bursts of activity) and repaints over N ms
//     --timeout-ms N    give up when the window is not painted by then
//                       (default 30000)
//
// Prints one JSON object on standard output; exit code 0 when the window was
// painted. The program is ended by its pid (SIGTERM, then SIGKILL) at the end.
//
// "Painted" is told by the DAMAGE extension: a damage object is put on every
// top-level window as soon as it is created, long before its owner can draw,
// and the window counts as painted when the union of the rectangles drawn
// into it covers its whole area. The window is told apart from others by its
// _NET_WM_PID property. Drawing into a covered part of a window shows no
// damage, so the program must have the display to itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

struct Options {
    std::string preload;
    std::string output = "/dev/null";
    long settleMs = 500;
    long idleMs = 0;
    long timeoutMs = 30000;
    std::vector<std::string> command;
};

long ParseCount(const std::string& text, const char* name) {
    std::size_t used = 0;
    long value = -1;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < 0 || value > 3'600'000) {
        throw std::runtime_error(std::string("bad value for ") + name + ": " + text);
    }
    return value;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            throw std::runtime_error("missing value for " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--preload") {
            options.preload = value;
        } else if (arg == "--output") {
            options.output = value;
        } else if (arg == "--settle-ms") {
            options.settleMs = ParseCount(value, "--settle-ms");
        } else if (arg == "--idle-ms") {
            options.idleMs = ParseCount(value, "--idle-ms");
        } else if (arg == "--timeout-ms") {
            options.timeoutMs = ParseCount(value, "--timeout-ms");
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    for (; i < argc; ++i) {
        options.command.emplace_back(argv[i]);
    }
    if (options.command.empty()) {
        throw std::runtime_error("no command given (adjust_xwatch [options] -- command ...)");
    }
    return options;
}

// Which pixels of a window have been drawn since it was created (or last
// resized).
class Coverage {
public:
    void Reset(int width, int height) {
        width_ = std::max(width, 0);
        height_ = std::max(height, 0);
        drawn_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), false);
        count_ = 0;
    }

    void Add(int x, int y, int width, int height) {
        const int x0 = std::clamp(x, 0, width_);
        const int y0 = std::clamp(y, 0, height_);
        const int x1 = std::clamp(x + width, 0, width_);
        const int y1 = std::clamp(y + height, 0, height_);
        for (int row = y0; row < y1; ++row) {
            for (int col = x0; col < x1; ++col) {
                const std::size_t at = static_cast<std::size_t>(row) * width_ + col;
                if (!drawn_[at]) {
                    drawn_[at] = true;
                    ++count_;
                }
            }
        }
    }

    bool Full() const { return !drawn_.empty() && count_ == drawn_.size(); }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<bool> drawn_;
    std::size_t count_ = 0;
};

struct Tracked {
    xcb_damage_damage_t damage = 0;
    Coverage coverage;
    long damageEvents = 0;
};

// What /proc tells about a process and its threads at one moment.
struct Sample {
    long long cpuTicks = 0;     // utime + stime of the whole process
    long long cpuNs = 0;        // summed over the threads' schedstat, -1 when missing
    long long wakeups = 0;      // voluntary context switches of all threads
    long long wakeupsMain = 0;  // those of the main thread
    long long involuntary = 0;  // involuntary switches of all threads
    int threads = 0;

    long long Switches() const { return wakeups + involuntary; }
};

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The decimal number at the start of `text`; 0 when there is none.
long long Number(const char* text) {
    return std::strtoll(text, nullptr, 10);
}

long long StatusField(const std::string& status, const std::string& name) {
    const std::string key = "\n" + name + ":";
    const std::size_t at = ("\n" + status).find(key);
    if (at == std::string::npos) {
        return -1;
    }
    return Number(status.c_str() + at + key.size() - 1);
}

Sample TakeSample(pid_t pid) {
    Sample sample;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    // Fields 14 and 15 of stat, counted after the command name's closing
    // parenthesis (the name may hold blanks).
    const std::string stat = ReadText(proc / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {
            sample.cpuTicks += Number(field.c_str());
        }
    }
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task", error)) {
        const std::string status = ReadText(task.path() / "status");
        const long long voluntary = StatusField(status, "voluntary_ctxt_switches");
        const long long involuntary = StatusField(status, "nonvoluntary_ctxt_switches");
        if (voluntary < 0) {
            continue;  // the thread ended meanwhile
        }
        ++sample.threads;
        sample.wakeups += voluntary;
        sample.involuntary += std::max(involuntary, 0LL);
        if (task.path().filename() == std::to_string(pid)) {
            sample.wakeupsMain = voluntary;
        }
        const std::string schedstat = ReadText(task.path() / "schedstat");
        if (schedstat.empty() || sample.cpuNs < 0) {
            sample.cpuNs = -1;
        } else {
            sample.cpuNs += Number(schedstat.c_str());
        }
    }
    return sample;
}

class Watcher {
public:
    explicit Watcher(Options options) : options_(std::move(options)) {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_) != 0) {
            const char* display = std::getenv("DISPLAY");
            throw std::runtime_error("cannot open the X display (DISPLAY=" +
                                     std::string(display != nullptr ? display : "") + ")");
        }
        // The program must not inherit our connection.
        const int fd = xcb_get_file_descriptor(connection_);
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

        const xcb_query_extension_reply_t* damage =
            xcb_get_extension_data(connection_, &xcb_damage_id);
        if (damage == nullptr || damage->present == 0) {
            throw std::runtime_error("the X server has no DAMAGE extension");
        }
        damageEventBase_ = damage->first_event;
        std::free(xcb_damage_query_version_reply(
            connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));

        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        root_ = screen->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        // The pointer rests in a corner, away from any window, so no hover
        // effect draws during a run.
        xcb_warp_pointer(connection_, XCB_NONE, root_, 0, 0, 0, 0,
                         static_cast<std::int16_t>(screen->width_in_pixels - 1),
                         static_cast<std::int16_t>(screen->height_in_pixels - 1));
        pidAtom_ = InternAtom("_NET_WM_PID");
        // A round trip: the server has taken the event mask before the
        // program starts.
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    ~Watcher() {
        EndChild();
        xcb_disconnect(connection_);
    }

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    std::string Run() {
        std::ostringstream json;
        Start();
        WaitUntilPainted();
        // The CPU time the program took to get there: unlike the wall time,
        // it hardly changes with what else the machine runs.
        const Sample painted = TakeSample(child_);
        json << "\"pid\":" << child_ << ",\"map_ms\":" << mapMs_
             << ",\"first_paint_ms\":" << firstPaintMs_ << ",\"painted_ms\":" << paintedMs_
             << ",\"width\":" << Target().coverage.Width()
             << ",\"height\":" << Target().coverage.Height() << ",\"painted_cpu_ms\":"
             << (painted.cpuNs < 0 ? -1.0 : static_cast<double>(painted.cpuNs) / 1e6)
             << ",\"painted_cpu_ticks\":" << painted.cpuTicks;

        Pump(options_.settleMs);
        CheckAlive();
        const std::string status = ReadText("/proc/" + std::to_string(child_) + "/status");
        json << ",\"hwm_kb\":" << StatusField(status, "VmHWM")
             << ",\"rss_kb\":" << StatusField(status, "VmRSS");
        if (!options_.preload.empty()) {
            const std::string maps = ReadText("/proc/" + std::to_string(child_) + "/maps");
            std::istringstream libraries(options_.preload);
            std::string library;
            while (std::getline(libraries, library, ':')) {
                if (!library.empty() && maps.find(library) == std::string::npos) {
                    throw std::runtime_error("the preload " + library +
                                             " is not loaded in the program (unreadable for its "
                                             "user?)");
                }
            }
        }

        if (options_.idleMs > 0) {
            const long repaintsBefore = Target().damageEvents;
            const Sample before = TakeSample(child_);
            const Clock::time_point from = Clock::now();
            const long bursts = CountBursts(options_.idleMs);
            CheckAlive();
            const Sample after = TakeSample(child_);
            const double ms = MsSince(from);
            json << ",\"idle_ms\":" << ms << ",\"cpu_ticks\":" << after.cpuTicks - before.cpuTicks
                 << ",\"cpu_ns\":"
                 << (before.cpuNs < 0 || after.cpuNs < 0 ? -1 : after.cpuNs - before.cpuNs)
                 << ",\"wakeups\":" << after.wakeups - before.wakeups
                 << ",\"wakeups_main\":" << after.wakeupsMain - before.wakeupsMain
                 << ",\"involuntary\":" << after.involuntary - before.involuntary
                 << ",\"threads\":" << after.threads
                 << ",\"repaints\":" << Target().damageEvents - repaintsBefore
                 << ",\"bursts\":" << bursts;
        }
        EndChild();
        return json.str();
    }

private:
    xcb_atom_t InternAtom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    std::optional<std::uint32_t> WindowPid(xcb_window_t window) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<std::uint32_t> pid;
        if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, xcb_get_property_value(reply), sizeof value);
            pid = value;
        }
        std::free(reply);
        return pid;
    }

    void Start() {
        std::vector<char*> argv;
        for (std::string& word : options_.command) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        started_ = Clock::now();
        child_ = fork();
        if (child_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (child_ == 0) {
            const int out = open(options_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
                close(out);
            }
            if (!options_.preload.empty()) {
                setenv("LD_PRELOAD", options_.preload.c_str(), 1);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }

    Tracked& Target() { return windows_.at(target_); }

    void CheckAlive() {
        int status = 0;
        if (child_ > 0 && waitpid(child_, &status, WNOHANG) == child_) {
            child_ = -1;
            throw std::runtime_error("the program ended before it was measured (status " +
                                     std::to_string(status) + ")");
        }
    }

    void Handle(xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
            const auto* create = reinterpret_cast<xcb_create_notify_event_t*>(event);
            if (create->parent != root_) {
                return;
            }
            Tracked& tracked = windows_[create->window];
            tracked.damage = xcb_generate_id(connection_);
            xcb_damage_create(connection_, tracked.damage, create->window,
                              XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
            tracked.coverage.Reset(create->width, create->height);
            xcb_flush(connection_);
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            const auto found = windows_.find(configure->window);
            if (found != windows_.end() && (found->second.coverage.Width() != configure->width ||
                                            found->second.coverage.Height() != configure->height)) {
                found->second.coverage.Reset(configure->width, configure->height);
            }
        } else if (type == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (target_ == XCB_NONE && windows_.count(map->window) != 0 &&
                WindowPid(map->window) == static_cast<std::uint32_t>(child_)) {
                target_ = map->window;
                mapMs_ = MsSince(started_);
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            const auto* destroy = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
            if (destroy->window != target_) {
                windows_.erase(destroy->window);
            }
        } else if (type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
            const auto* damage = reinterpret_cast<xcb_damage_notify_event_t*>(event);
            const auto found = windows_.find(damage->drawable);
            if (found == windows_.end()) {
                return;
            }
            Tracked& tracked = found->second;
            ++tracked.damageEvents;
            tracked.coverage.Add(damage->area.x, damage->area.y, damage->area.width,
                                 damage->area.height);
            if (damage->drawable == target_) {
                if (firstPaintMs_ < 0) {
                    firstPaintMs_ = MsSince(started_);
                }
                if (paintedMs_ < 0 && tracked.coverage.Full()) {
                    paintedMs_ = MsSince(started_);
                }
            }
        }
    }

    // Handles events until `ms` have passed or `done` says so.
    template <typename Done>
    void PumpUntil(long ms, Done done) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (xcb_connection_has_error(connection_) != 0) {
                throw std::runtime_error("lost the X connection");
            }
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                Handle(event);
                std::free(event);
                if (done()) {
                    return;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                return;
            }
            pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
        }
    }

    void Pump(long ms) {
        PumpUntil(ms, [] { return false; });
    }

    // Wake-ups over `ms`: bursts of activity of any of the program's threads,
    // told by their context switch counters, which are read every
    // kSampleMs; a burst ends after kQuietMs without a switch, so a timer tick
    // and the repaint it causes count once.
    long CountBursts(long ms) {
        constexpr long kSampleMs = 10;
        constexpr long kQuietMs = 50;
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        long long last = TakeSample(child_).Switches();
        long quietMs = kQuietMs;
        long bursts = 0;
        while (Clock::now() < until) {
            Pump(kSampleMs);
            const long long now = TakeSample(child_).Switches();
            if (now != last) {
                if (quietMs >= kQuietMs) {
                    ++bursts;
                }
                quietMs = 0;
            } else {
                quietMs += kSampleMs;
            }
            last = now;
        }
        return bursts;
    }

    void WaitUntilPainted() {
        PumpUntil(options_.timeoutMs, [this] {
            CheckAlive();
            return paintedMs_ >= 0;
        });
        if (paintedMs_ < 0) {
            throw std::runtime_error(target_ == XCB_NONE
                                         ? "no window of the program was mapped in time"
                                         : "the program's window was not fully painted in time");
        }
    }

    void EndChild() {
        if (child_ <= 0) {
            return;
        }
        kill(child_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(child_, nullptr, WNOHANG) == child_) {
                child_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }

    Options options_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
    std::uint8_t damageEventBase_ = 0;
    std::map<xcb_window_t, Tracked> windows_;
    xcb_window_t target_ = XCB_NONE;
    pid_t child_ = -1;
    Clock::time_point started_{};
    double mapMs_ = -1;
    double firstPaintMs_ = -1;
    double paintedMs_ = -1;
};

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Watcher watcher(ParseOptions(argc, argv));
        const std::string fields = watcher.Run();
        std::printf("{\"ok\":true,%s}\n", fields.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::printf("{\"ok\":false,\"error\":%s}\n", JsonString(e.what()).c_str());
        return 1;
    }
}
