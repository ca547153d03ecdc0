// The harness's origin with a shifted clock, for source=date.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "sandbox.h"

namespace e2e {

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
