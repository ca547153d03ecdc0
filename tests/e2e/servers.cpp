// Loopback servers: the time page, scripted peers, a stalled and a refusing port.
#include "servers.h"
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

// Runs small TCP servers inside the test process for the program to connect to. TimeServer and
// ScriptedServer each pair a ServedPort with one thread, which accepts a client, handles it to its
// end and only then takes the next, recording a Visit under mutex_ as it goes. Their waits also
// watch the wake pipe, so a destructor can stop the thread at any of them and join it. StalledPort
// and RefusingPort need no thread: holding their sockets open is enough.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace detail;

// --- loopback servers ------------------------------------------------------

ServedPort::ServedPort() {
    listen_ = ListenOnLoopback(16, port_);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        // The destructor does not run when a constructor throws, so the listening socket is closed
        // by hand here.
        close(listen_);
        throw std::runtime_error(SystemError("pipe2"));
    }
}

ServedPort::~ServedPort() {
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
}

// The byte is never read back, so the pipe stays readable and every later poll on it returns at
// once, however many waits the thread still passes through.
void ServedPort::Stop() const {
    const char stop = 'x';
    static_cast<void>(write(wake_[1], &stop, 1));
}

TimeServer::TimeServer(Reply reply, int offsetSeconds) : reply_(reply), offset_(offsetSeconds) {
    thread_ = std::thread([this] { Serve(); });
}

// Stop must come before join: the thread polls without a time limit and would otherwise never end.
TimeServer::~TimeServer() {
    served_.Stop();
    thread_.join();
}

std::vector<TimeServer::Visit> TimeServer::Visits() {
    std::lock_guard lock(mutex_);
    return visits_;
}

// Counts finished visits, not accepted ones: with one visit closed and one still open, a count of
// 2 waits for the second and gives false once the limit passes. Handle's update wakes this wait
// after each change.
bool TimeServer::WaitForClosed(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        std::size_t closed = 0;
        for (const Visit& visit : visits_) {
            closed += visit.closed ? 1 : 0;
        }
        return closed >= count;
    });
}

// False means stop, even if fd is readable too. A hangup or error on fd gives true, so that the
// recv or accept that follows reports it.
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
        // A failed accept, for instance when the client has already given up, is passed over and
        // the loop waits again.
        const int fd = accept4(served_.Listening(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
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
        index = visits_.size() - 1;
    }
    // Changes to the visit go through here, because Visits and WaitForClosed read the same vector
    // from the test's thread.
    auto update = [&](auto change) {
        std::lock_guard lock(mutex_);
        change(visits_[index]);
        changed_.notify_all();
    };

    // The request ends with its empty line; whatever comes is kept.
    std::string request;
    bool open = true;
    // The size is checked before each read, so a request without an empty line can grow to at most
    // 65535 + 4096 = 69631 bytes.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        char chunk[4096];
        if (!WaitReadable(fd)) {
            return;
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            // A client that leaves before its request is complete gets no reply; the hold loop
            // below is skipped too and the visit is marked closed at once.
            open = false;
            break;
        }
        request.append(chunk, static_cast<std::size_t>(n));
    }
    update([&](Visit& v) { v.request = request; });

    if (open && reply_ != Reply::Silent) {
        // One clock reading feeds both times, so they differ by exactly offset_: with an offset of
        // 90 at 12:00:00 the page shows 12:01:30 and localTime is 12:00:00.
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
        // There is no Content-Length, so the client knows the body is complete only when the
        // connection ends.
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
        // For Page, closed is the moment our side ended the data; for the other replies it is when
        // the client's close was seen.
        if (reply_ == Reply::Page) {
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
    update([](Visit& v) { v.closed = SteadyClock::now(); });
}

// Gives the two times TimeServer would record for a page with this offset, without serving one.
// Both come from a single clock reading.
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
        // poll reports errors and hangups unasked, so any event on fd counts, and the caller's
        // next send or recv meets the failure. A readable wake outranks them.
        return ready > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
    }
}

// The zero timeout makes this a look at the pipe that never blocks.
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
        // The table gives ports in hexadecimal, so 1F90 is port 8080. The skipped row number is
        // not counted by sscanf, which leaves seven values; the addresses are read only to get
        // past them.
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress, &local,
                        &remoteAddress, &remote, &state, &tx, &rx) == 7 &&
            local == localPort && remote == remotePort) {
            return rx;
        }
    }
    return std::nullopt;
}

}  // namespace

// Never blocks in send itself: when the socket buffer is full it waits in WaitFor, which a stop
// can interrupt. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
// SIGPIPE that would kill the tests. sent_ adds up over calls and counts bytes the kernel took,
// including those of a Send that later fails.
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

// The time left is worked out afresh each round, so a poll interrupted 30 ms into a 100 ms pause
// goes on for about 70 ms, not another 100. False means the server is stopping.
bool ScriptedServer::Peer::Pause(std::chrono::milliseconds pause) {
    pollfd fd = {wake_, POLLIN, 0};
    const TimePoint until = SteadyClock::now() + pause;
    for (;;) {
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
        // The ports are swapped on purpose: both ends are on this machine, and the client's row is
        // the one with its own port as local. An empty send queue only shows that the client's
        // kernel has the bytes; its receive queue must be empty as well before the program has
        // read them. A socket missing from the table counts as not taken.
        const auto queued = ReceiveQueue(ntohs(client.sin_port), ntohs(self.sin_port));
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
    // A linger time of zero makes close drop unsent data and send a reset. Nothing is sent yet;
    // reset_ tells Handle to skip the orderly ending.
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
        const int fd = accept4(served_.Listening(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            Handle(fd);
            close(fd);
        }
    }
}

void ScriptedServer::Handle(int fd) {
    const int on = 1;
    // Without this, the kernel could hold back a small piece until earlier ones are acknowledged
    // and merge pieces a script sends separately.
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
        // A stop here leaves the visit without its request, and the script is not run.
        if (!WaitFor(fd, POLLIN, served_.Wake(), -1)) {
            return;
        }
        char chunk[4096];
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
    if (open) {
        // The script runs on the server's thread, so the next client waits until it returns, and
        // so does the destructor. Peer's own waits end on a stop; a plain sleep in a script would
        // not.
        script_(peer);
    }
    // The close that ends the script: a reset is sent by the close itself;
    // otherwise our side is shut down and the client's close awaited, so the
    // client sees the end of the data, never a reset.
    if (!peer.reset_) {
        shutdown(fd, SHUT_WR);
    }
    {
        // Recorded before the client's close is awaited, so a test can see the result while the
        // client still holds the connection. ended is therefore the end of the script.
        std::lock_guard lock(mutex_);
        visits_[index].sent = peer.sent_;
        visits_[index].ended = SteadyClock::now();
        visits_[index].reset = peer.reset_;
    }
    // What the client still sends is read and thrown away, since closing a socket with unread data
    // would send a reset.
    while (!peer.reset_ && WaitFor(fd, POLLIN, served_.Wake(), -1)) {
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
}

// While the queue is full Linux drops further connection requests, so a client's connect hangs
// instead of being refused.
StalledPort::StalledPort() {
    // With a backlog of 0 the accept queue holds one connection; ours fills
    // it and is never accepted.
    listen_ = ListenOnLoopback(0, port_);
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    // The kernel completes this handshake without an accept, so connecting from the same thread
    // does not block.
    if (filler_ < 0 ||
        connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The message is built first because close may overwrite errno.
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

// fd_ stays open as long as the object lives, which keeps port_ taken, so no other server can be
// given that number and answer on it.
RefusingPort::RefusingPort() {
    fd_ = ListenOnLoopback(-1, port_);
}

RefusingPort::~RefusingPort() {
    close(fd_);
}

}  // namespace e2e
