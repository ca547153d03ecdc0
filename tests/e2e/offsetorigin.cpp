// Origins with clocks a known fraction of a second off ours.
#include "offsetorigin.h"
#include "harness_internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace e2e {

using namespace detail;

namespace {

// Waits for `fd` to be readable; false when `wake` is (stopping) or after
// `timeoutMs`.
bool Readable(int fd, int wake, int timeoutMs) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
    }
}

bool Pause(std::chrono::milliseconds pause, int wake) {
    if (pause.count() <= 0) {
        return true;
    }
    pollfd fd = {wake, POLLIN, 0};
    return poll(&fd, 1, static_cast<int>(pause.count())) == 0;
}

}  // namespace

std::string OffsetReply(long long offsetUs) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long micros =
        static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000 + offsetUs;
    const std::time_t shown =
        static_cast<std::time_t>(micros / 1'000'000 - (micros % 1'000'000 < 0 ? 1 : 0));
    std::tm utc{};
    gmtime_r(&shown, &utc);
    std::tm local{};
    localtime_r(&shown, &local);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char date[64];
    std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    char hms[16];
    std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return "HTTP/1.0 200 OK\r\nDate: " + std::string(date) +
           "\r\nContent-Type: text/html\r\n\r\n<script>var t = Date.parse(\"" + hms +
           "\");</script>\n";
}

OffsetOrigins::OffsetOrigins(std::vector<Origin> origins)
    : origins_(std::move(origins)), requests_(origins_.size(), 0) {
    for (std::size_t i = 0; i < origins_.size(); ++i) {
        ports_.push_back(std::make_unique<ServedPort>());
    }
    thread_ = std::thread([this] { Serve(); });
}

OffsetOrigins::~OffsetOrigins() {
    front_.Stop();
    thread_.join();
    // No connection comes any more; each one still served sees the stop and
    // ends. They take the lock themselves, so they are joined without it.
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
}

std::string OffsetOrigins::Url(std::size_t origin) const {
    return "http://127.0.0.1:" + std::to_string(Port(origin)) + "/";
}

std::size_t OffsetOrigins::Requests(std::size_t origin) {
    std::lock_guard lock(mutex_);
    return requests_[origin];
}

void OffsetOrigins::Serve() {
    std::vector<pollfd> fds;
    fds.push_back({front_.Wake(), POLLIN, 0});
    fds.push_back({front_.Listening(), POLLIN, 0});
    for (const auto& port : ports_) {
        fds.push_back({port->Listening(), POLLIN, 0});
    }
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int origin = static_cast<int>(i) - 2;  // -1: the front port
                std::lock_guard lock(mutex_);
                connections_.emplace_back([this, fd, origin] {
                    Handle(fd, origin);
                    close(fd);
                });
            }
        }
    }
}

void OffsetOrigins::Handle(int fd, int origin) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        char chunk[4096];
        if (!Readable(fd, front_.Wake(), 10000)) {
            return;
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return;
        }
        request.append(chunk, static_cast<std::size_t>(n));
    }
    if (origin < 0) {
        // As a proxy: the origin the absolute URL names.
        for (std::size_t i = 0; i < origins_.size(); ++i) {
            const std::string prefix = " " + Url(i);
            const std::size_t at = request.find(prefix);
            if (at != std::string::npos && at < request.find('\n')) {
                origin = static_cast<int>(i);
            }
        }
        if (origin < 0) {
            SendAll(fd, "HTTP/1.0 404 Not Found\r\n\r\n");
            return;
        }
    }
    const Origin& self = origins_[static_cast<std::size_t>(origin)];
    {
        std::lock_guard lock(mutex_);
        ++requests_[static_cast<std::size_t>(origin)];
    }
    if (!Pause(self.beforeRead, front_.Wake())) {
        return;
    }
    const std::string reply = OffsetReply(self.offsetUs);
    if (!Pause(self.afterRead, front_.Wake())) {
        return;
    }
    SendAll(fd, reply);
    shutdown(fd, SHUT_WR);
}

}  // namespace e2e
