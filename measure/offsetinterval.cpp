#include "measure/offsetinterval.h"

#include <algorithm>
#include <limits>

namespace adjust {

namespace {

// a / b rounded towards minus infinity, b > 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

std::int64_t OffsetInterval::Width() const {
    std::int64_t width = 0;
    if (__builtin_sub_overflow(hi, lo, &width)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return std::max<std::int64_t>(width, 0);
}

std::int64_t OffsetInterval::Centre() const {
    // lo + (hi - lo) / 2 overflows for wide intervals; halving each first
    // cannot, and the two halves' remainders give back the lost unit.
    const std::int64_t half = lo / 2 + hi / 2;
    const std::int64_t rest = lo % 2 + hi % 2;  // -2..2
    return half + FloorDiv(rest, 2);
}

std::optional<OffsetInterval> ReadingInterval(const Reading& reading) {
    if (reading.arrived < reading.sent) {
        return std::nullopt;
    }
    std::int64_t server = 0;
    std::int64_t serverEnd = 0;
    OffsetInterval interval;
    if (__builtin_mul_overflow(reading.serverSecond, kMicrosPerSecond, &server) ||
        __builtin_add_overflow(server, kMicrosPerSecond, &serverEnd) ||
        __builtin_sub_overflow(server, reading.arrived, &interval.lo) ||
        __builtin_sub_overflow(serverEnd, reading.sent, &interval.hi)) {
        return std::nullopt;
    }
    return interval;
}

std::optional<OffsetInterval> Intersect(const OffsetInterval& a, const OffsetInterval& b) {
    const OffsetInterval both{std::max(a.lo, b.lo), std::min(a.hi, b.hi)};
    if (both.lo > both.hi) {
        return std::nullopt;
    }
    return both;
}

std::optional<std::int64_t> NextSendInstant(const OffsetInterval& current, std::int64_t earliest,
                                            std::int64_t delay) {
    // t0 = N * 1 s - m - delay >= earliest  <=>  N >= (earliest + m + delay) / 1 s.
    std::int64_t shift = 0;
    std::int64_t reach = 0;
    if (__builtin_add_overflow(current.Centre(), std::max<std::int64_t>(delay, 0), &shift) ||
        __builtin_add_overflow(earliest, shift, &reach)) {
        return std::nullopt;
    }
    // The smallest N with N * 1 s >= reach: the floor, or one above it.
    std::int64_t edge = FloorDiv(reach, kMicrosPerSecond);
    if (reach % kMicrosPerSecond != 0) {
        ++edge;
    }
    std::int64_t edgeMicros = 0;
    std::int64_t send = 0;
    if (__builtin_mul_overflow(edge, kMicrosPerSecond, &edgeMicros) ||
        __builtin_sub_overflow(edgeMicros, shift, &send)) {
        return std::nullopt;
    }
    return send;
}

}  // namespace adjust
