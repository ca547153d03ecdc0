#include "fetch/dateclock.h"

#include <cstring>
#include <limits>
#include <string>

#include "fetch/dateheader.h"
#include "platform/convert.h"

namespace adjust {

namespace {

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

}  // namespace

Arrival TimeArrival(const FetchState& state, ClockService& clock, std::size_t begin,
                    std::size_t end) {
    // The time was true when its last byte came; without a record of it
    // (nothing arrived in this fetch), the clocks as they read now.
    const Arrival* arrival = state.Arrivals.Holding(begin, end);
    return arrival != nullptr ? *arrival : ReadLocalClocks(clock);
}

ServerDate ReadServerDate(const FetchState& state, ClockService& clock) {
    const auto& buffer = state.ReplyBuffer;
    const std::string_view reply(buffer.data(), strnlen(buffer.data(), buffer.size() - 1));
    ServerDate found;
    // Something came, but its header block never ended: a cut on the path
    // may have ended it anywhere, even inside the Date field.
    if (state.ReplyMayBeCut && !reply.empty() && !HasHeaderBlock(reply)) {
        found.kind = DateReading::Kind::CutOff;
        return found;
    }
    // The block holds the Date, the Age and the status: a drop anywhere in it
    // may have joined pieces of different lines, or taken an Age away.
    if (const std::optional<std::size_t> seam = state.Drops.FirstSeam()) {
        const std::optional<std::size_t> blockEnd = HeaderBlockEnd(reply);
        if (blockEnd && *seam < *blockEnd) {
            found.kind = DateReading::Kind::Stitched;
            return found;
        }
    }
    const ReplyDate date = FindReplyDate(reply, clock.LocalSeconds());
    if (date.kind == ReplyDate::Kind::Found) {
        found.kind = DateReading::Kind::Found;
        found.seconds = date.seconds;
        found.at = TimeArrival(state, clock, date.field.begin, date.field.end);
    }
    return found;
}

DateReading DateGap(FetchState& state, std::string_view correctionText, ClockService& clock,
                    RunLog& log) {
    const ServerDate date = ReadServerDate(state, clock);
    state.ReplyBuffer[0] = '\0';
    DateReading reading;
    if (date.kind != DateReading::Kind::Found) {
        reading.kind = date.kind;
        return reading;
    }
    reading.at = date.at;
    log.Append("Server " + LocalTimeOfDayAt(date.seconds));
    log.Append("Local  " + LocalTimeOfDayAt(reading.at.localSeconds));
    const std::int32_t correction = StrToInt(correctionText);
    // The server's instant and the correction are small enough to add
    // exactly; the local instant goes last, so the gap saturates once, at the
    // true gap's side, and a large correction cannot pull a saturated
    // difference back.
    reading.kind = DateReading::Kind::Found;
    reading.gap = SaturatingSub(SaturatingAdd(correction, date.seconds), reading.at.localSeconds);
    return reading;
}

}  // namespace adjust
