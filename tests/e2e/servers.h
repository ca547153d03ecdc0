// The harness's loopback servers: the time page, the scripted peer, and
// ports that stall or refuse connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"

namespace e2e {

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

}  // namespace e2e
