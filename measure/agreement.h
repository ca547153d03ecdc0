// Which servers agree, and the step their agreement allows.
//
// Same sign convention as offsetinterval.h: offsets are server - local in
// microseconds. What must stay true: a step is only ever taken from an
// interval that a strict majority of the servers asked all contain, and the
// step is a point of that interval, so a minority of wrong servers can
// neither make a step nor move one outside what the majority proves.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "measure/offsetinterval.h"

namespace adjust {

// The servers' intervals, in the order the servers were given; nothing for a
// server that gave none (it did not answer, or its readings disagreed with
// each other). The number of servers asked is intervals.size().
struct Agreement {
    // The narrowest interval that the most servers all contain (Marzullo's
    // algorithm); nothing when fewer than a strict majority of the servers
    // asked share any offset, or when two separate intervals tie for the
    // most: the servers then prove no single answer.
    std::optional<OffsetInterval> agreed;
    // Per server: its interval contains the agreed one. All false without
    // an agreement.
    std::vector<bool> truechimer;
    // How many servers contain the agreed interval (the largest number that
    // share an offset, also without an agreement).
    std::size_t count = 0;
};

Agreement FindAgreement(const std::vector<std::optional<OffsetInterval>>& intervals);

// The offset to step by, from the agreed interval: its centre, so that a
// path as slow one way as the other costs nothing. When the readings it
// rests on took long to come back (`slow`: a round trip over
// kSlowRoundTrip), the centre can lie past the true offset by up to half the
// delay, so then the interval's point nearest zero: no delay can then make a
// step or make one larger than the true offset.
inline constexpr std::int64_t kSlowRoundTrip = 500'000;

std::int64_t ChooseStep(const OffsetInterval& agreed, bool slow);

// `offset` to whole seconds, halves away from zero, as the step rules read it.
std::int64_t RoundToSeconds(std::int64_t offset);

}  // namespace adjust
