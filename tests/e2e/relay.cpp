// A relay on the path to a TLS origin that holds or cuts the server's records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

#include "harness_internal.h"
#include "relay.h"

namespace e2e {

using namespace detail;

namespace {

// Record type 23 of TLS. A TLS 1.3 client's Finished already goes out under this type, so its
// first such record marks the request even before any HTTP bytes are seen.
constexpr unsigned char kApplicationData = 23;
constexpr std::size_t kRecordHeader = 5;

// Follows a stream of TLS records by their headers (type, version, length).
// Feed reports the type of each record that starts in the bytes given, and
// where in them each record ends.
class RecordScanner {
public:
    // State carries over between calls, so a header or body may be split across reads at any byte.
    // The end given to onEnd is an index just past the record in this call's bytes: a whole record
    // with a 10-byte body, fed from its start, gives 15.
    template <typename OnStart, typename OnEnd>
    void Feed(const char* data, std::size_t size, OnStart onStart, OnEnd onEnd) {
        std::size_t i = 0;
        while (i < size) {
            if (left_ > 0) {
                const std::size_t take = std::min(left_, size - i);
                left_ -= take;
                i += take;
                if (left_ == 0) {
                    onEnd(i);
                }
                continue;
            }
            header_[have_++] = static_cast<unsigned char>(data[i++]);
            if (have_ == kRecordHeader) {
                have_ = 0;
                // The length is big-endian in the last two header bytes: 1 and 44 give 1 * 256 +
                // 44 = 300 body bytes still to skip.
                left_ = static_cast<std::size_t>(header_[3]) << 8 | header_[4];
                onStart(header_[0]);
                // An empty record has no body byte to bring the loop to the branch above, so its
                // end is reported here.
                if (left_ == 0) {
                    onEnd(i);
                }
            }
        }
    }

private:
    std::array<unsigned char, kRecordHeader> header_{};
    // Header bytes gathered so far, 0 to 4 between steps; it stays 0 while a body is being
    // skipped.
    std::size_t have_ = 0;
    std::size_t left_ = 0;
};

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int ConnectToLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Rounds up, so that 0.3 ms left becomes 1 and poll does not spin on zero timeouts just before the
// moment. A moment already past gives 0, never a negative value, which poll would take as no
// limit.
int MillisecondsUntil(TimePoint at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - SteadyClock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace

TlsRelay::TlsRelay(std::uint16_t origin, Mode mode, std::chrono::milliseconds hold)
    : origin_(origin), mode_(mode), hold_(hold) {
    thread_ = std::thread([this] { Serve(); });
}

TlsRelay::~TlsRelay() {
    // Stop comes before join: both poll loops wait without a limit unless bytes are held, and end
    // when the wake descriptor turns readable.
    served_.Stop();
    thread_.join();
}

std::vector<TlsRelay::Visit> TlsRelay::Visits() {
    std::lock_guard lock(mutex_);
    return visits_;
}

void TlsRelay::Serve() {
    for (;;) {
        pollfd fds[2] = {{served_.Listening(), POLLIN, 0}, {served_.Wake(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake descriptor is only polled here and in Handle, never read, so a stop that ends
        // Handle is seen again on the next turn.
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        const int client = accept4(served_.Listening(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            const int on = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Handle(client);
            close(client);
        }
    }
}

void TlsRelay::Handle(int client) {
    // When the origin cannot be reached no visit is recorded, and Serve closes the client.
    const int origin = ConnectToLoopback(origin_);
    if (origin < 0) {
        return;
    }
    std::size_t index = 0;
    {
        std::lock_guard lock(mutex_);
        visits_.push_back({});
        index = visits_.size() - 1;
    }
    // Locks for each change, since Visits may copy the list from another thread while this
    // connection is still running.
    auto update = [&](auto change) {
        std::lock_guard lock(mutex_);
        change(visits_[index]);
    };

    RecordScanner fromClient;
    RecordScanner fromOrigin;
    std::optional<TimePoint> requested;
    std::string held;          // the server's bytes held back
    bool originEnded = false;  // the origin closed while bytes were held
    bool clientOpen = true;    // still reading from the client
    bool originOpen = true;    // still reading from the origin
    bool released = false;     // a reply byte was passed on
    bool cut = false;          // the client's side was closed after one record
    const auto pass = [&](std::string_view bytes) {
        // Only the first bytes after the request set the time; handshake bytes pass without it.
        if (!bytes.empty() && requested && !released) {
            released = true;
            update([](Visit& v) { v.released = SteadyClock::now(); });
        }
        SendAll(client, std::string(bytes));
    };
    // False until the request has come, so the handshake is not delayed in Hold mode.
    const auto holding = [&] {
        return mode_ == Mode::Hold && requested && SteadyClock::now() < *requested + hold_;
    };

    while (clientOpen || originOpen || !held.empty()) {
        const bool waitToRelease =
            requested && mode_ == Mode::Hold && (!held.empty() || originEnded);
        // poll ignores a negative descriptor. A side that has reached its end would otherwise be
        // reported readable on every turn.
        pollfd fds[3] = {{clientOpen ? client : -1, POLLIN, 0},
                         {originOpen ? origin : -1, POLLIN, 0},
                         {served_.Wake(), POLLIN, 0}};
        // With a hold of 500 ms and a request seen 120 ms ago, poll waits at most 380 ms; with
        // nothing to release it waits for events alone.
        const int timeout = waitToRelease ? MillisecondsUntil(*requested + hold_) : -1;
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            break;
        }
        if ((fds[2].revents & POLLIN) != 0) {
            break;
        }
        if (waitToRelease && !holding()) {
            pass(held);
            held.clear();
            // The origin's end is passed on only after the held bytes, so the client gets the
            // whole reply before it sees the close.
            if (originEnded) {
                shutdown(client, SHUT_WR);
                originEnded = false;
            }
        }
        std::array<char, 16384> chunk{};
        if (clientOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = recv(client, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                fromClient.Feed(
                    chunk.data(), static_cast<std::size_t>(n),
                    [&](unsigned char type) {
                        if (type == kApplicationData && !requested) {
                            requested = SteadyClock::now();
                            update([&](Visit& v) { v.request = *requested; });
                        }
                    },
                    [](std::size_t) {});
                SendAll(origin, std::string(chunk.data(), static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                clientOpen = false;
                // Only the sending direction is closed, so the origin's reply can still come back.
                shutdown(origin, SHUT_WR);
            }
        }
        if (originOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = recv(origin, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                const std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
                std::optional<std::size_t> firstEnd;
                // Fed from the first handshake byte on, even where the result is unused, because
                // the scanner finds record borders only by following every length.
                fromOrigin.Feed(
                    bytes.data(), bytes.size(), [](unsigned char) {},
                    [&](std::size_t end) {
                        if (!firstEnd) {
                            firstEnd = end;
                        }
                    });
                if (!requested) {
                    pass(bytes);  // the handshake
                } else if (cut) {
                    // Dropped: the origin still writes on, and ends when the
                    // client's close reaches it.
                } else if (mode_ == Mode::CutAfterFirstRecord) {
                    // A read may stop inside the record; then all of it passes and the cut waits
                    // for a later read. If the record ends at 15 in a read of 40 bytes, 15 pass
                    // and 25 are dropped. The record's type is not looked at.
                    pass(bytes.substr(0, firstEnd.value_or(bytes.size())));
                    if (firstEnd) {
                        // The client sees a TCP close, with no close_notify.
                        cut = true;
                        update([](Visit& v) { v.cut = true; });
                        shutdown(client, SHUT_WR);
                    }
                } else if (holding()) {
                    held.append(bytes);
                } else {
                    pass(bytes);
                }
            } else if (n == 0 || errno != EINTR) {
                originOpen = false;
                if (cut) {
                    // The client's side is closed already.
                } else if (held.empty()) {
                    shutdown(client, SHUT_WR);
                } else {
                    // Bytes are still held, so the client's side stays open until the release
                    // above closes it.
                    originEnded = true;
                }
            }
        }
        if (!clientOpen && !originOpen && held.empty()) {
            break;
        }
    }
    close(origin);
}

}  // namespace e2e
