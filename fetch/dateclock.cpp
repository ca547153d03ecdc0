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

std::int64_t ArrivalSeconds(const FetchState& state, ClockService& clock, std::size_t begin,
                            std::size_t end) {
    // The header was true when its last byte came; without a record of it
    // (nothing arrived in this fetch), the clock as it reads now.
    const Arrival* arrival = state.Arrivals.Holding(begin, end);
    return arrival != nullptr ? arrival->localSeconds : clock.LocalSeconds();
}

std::optional<std::int64_t> DateGap(FetchState& state, std::string_view correctionText,
                                    ClockService& clock, RunLog& log) {
    auto& buffer = state.ReplyBuffer;
    const std::string_view reply(buffer.data(), strnlen(buffer.data(), buffer.size() - 1));
    const ReplyDate date = FindReplyDate(reply, clock.LocalSeconds());
    std::int64_t local = 0;
    if (date.kind == ReplyDate::Kind::Found) {
        local = ArrivalSeconds(state, clock, date.field.begin, date.field.end);
    }
    buffer[0] = '\0';
    if (date.kind != ReplyDate::Kind::Found) {
        return std::nullopt;
    }
    log.Append("Server " + LocalTimeOfDayAt(date.seconds));
    log.Append("Local  " + LocalTimeOfDayAt(local));
    const std::int32_t correction = StrToInt(correctionText);
    // The server's instant and the correction are small enough to add
    // exactly; the local instant goes last, so the gap saturates once, at the
    // true gap's side, and a large correction cannot pull a saturated
    // difference back.
    return SaturatingSub(SaturatingAdd(correction, date.seconds), local);
}

}  // namespace adjust
