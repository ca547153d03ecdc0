// What one server's readings prove about the offset of its clock.
//
// Sign convention, everywhere in this layer: the offset is
//     theta = server clock - local clock,
// in microseconds, so a positive offset means the local clock is behind and
// is to be moved forward by theta. All instants are microseconds of the local
// wall clock since the epoch; a server's time is the whole second it showed.
//
// What must stay true: every interval here contains every offset the
// readings it came from allow; none is ever narrowed by a guess. No
// arithmetic here overflows: where an input could make it, the result is
// "no interval" instead.
#pragma once

#include <cstdint>
#include <optional>

namespace adjust {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// A closed interval of offsets [lo, hi], lo <= hi.
struct OffsetInterval {
    std::int64_t lo = 0;
    std::int64_t hi = 0;

    // hi - lo. Never negative; saturates at the 64-bit limit.
    std::int64_t Width() const;
    // The point halfway, rounded towards lo.
    std::int64_t Centre() const;
    bool Contains(std::int64_t offset) const { return lo <= offset && offset <= hi; }
    bool operator==(const OffsetInterval&) const = default;
};

// One reading: the request was sent at local instant `sent`, and the reply
// whose time showed the server's second `serverSecond` (seconds since the
// epoch, on the server's clock) had arrived by local instant `arrived`.
struct Reading {
    std::int64_t sent = 0;
    std::int64_t serverSecond = 0;
    std::int64_t arrived = 0;
};

// The server read its clock at some local instant t in [sent, arrived], and
// its clock then showed a time in [S, S + 1 s). So theta = server(t) - t lies
// in [S - arrived, S + 1 s - sent]. Nothing when `arrived` is before `sent`
// or the bounds do not fit in 64 bits.
std::optional<OffsetInterval> ReadingInterval(const Reading& reading);

// The offsets both allow; nothing when they do not overlap (the readings
// cannot all be true: the server's clock or its path is not consistent).
std::optional<OffsetInterval> Intersect(const OffsetInterval& a, const OffsetInterval& b);

// When to send the next request so that it halves `current`. A request sent
// at t0 is read by the server at about t0 + `delay` (the one-way delay
// estimate, >= 0). Were theta the centre m of `current`, the server's second
// edge N would fall at local instant N - m; the reading then shows N or N - 1
// and so tells whether theta is above or below m (give or take the path's
// delay). The result is the first such send instant at or after `earliest`:
//     t0 = N - m - delay, the smallest N with t0 >= earliest.
// Nothing when it does not fit in 64 bits.
std::optional<std::int64_t> NextSendInstant(const OffsetInterval& current, std::int64_t earliest,
                                            std::int64_t delay);

}  // namespace adjust
