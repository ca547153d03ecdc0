// The harness's relay in front of a TLS origin, placed as someone on the
// network path would be.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "child.h"
#include "servers.h"

namespace e2e {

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

}  // namespace e2e
