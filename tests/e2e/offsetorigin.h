// The harness's origins whose clocks run a known fraction of a second off
// ours, for measuring how close the program's offset comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "servers.h"

namespace e2e {

// The reply of a server whose clock runs `offsetUs` ahead of ours, as of
// now: its time in the Date header and as a time page.
std::string OffsetReply(long long offsetUs);

// Loopback web servers, each with a clock `offsetUs` microseconds ahead of
// ours (negative: behind). Every reply carries that clock's time both in its
// Date header and as a time page (Date.parse("... HH:MM:SS"), local time of
// day), so either source reads it. A server waits `beforeRead` after the
// request before it reads its clock and `afterRead` before it replies: a slow
// server, or a path that holds one direction. Each connection is served on a
// thread of its own, so servers read at the same time do not wait for each
// other.
//
// Besides each server's own port there is a front port that answers as a
// proxy would: a request for http://127.0.0.1:<a server's port>/... is
// answered as that server answers it. So several servers can sit behind one
// "proxy" setting, as behind a real one.
class OffsetOrigins {
public:
    struct Origin {
        long long offsetUs = 0;
        std::chrono::milliseconds beforeRead{0};
        std::chrono::milliseconds afterRead{0};
    };

    explicit OffsetOrigins(std::vector<Origin> origins);
    ~OffsetOrigins();
    OffsetOrigins(const OffsetOrigins&) = delete;
    OffsetOrigins& operator=(const OffsetOrigins&) = delete;

    std::uint16_t FrontPort() const { return front_.Port(); }
    std::uint16_t Port(std::size_t origin) const { return ports_[origin]->Port(); }
    std::string Url(std::size_t origin) const;
    // Requests that origin answered so far.
    std::size_t Requests(std::size_t origin);

private:
    void Serve();
    void Handle(int fd, int origin);

    std::vector<Origin> origins_;
    ServedPort front_;
    std::vector<std::unique_ptr<ServedPort>> ports_;
    std::mutex mutex_;
    std::vector<std::size_t> requests_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

}  // namespace e2e
