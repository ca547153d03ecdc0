// The clock adjustment's reading of the server's time from the reply's Date
// header, for servers without a time page (setting source=date).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "clock/clock.h"
#include "fetch/fetchstate.h"
#include "platform/runlog.h"

namespace adjust {

// The local clocks at which the reply's bytes [begin, end) were complete:
// those of the latest arrival holding any of them, or the clocks as they read
// now when no recorded arrival does.
Arrival TimeArrival(const FetchState& state, ClockService& clock, std::size_t begin,
                    std::size_t end);

// What the reply's Date header gives.
struct DateReading {
    enum class Kind {
        None,      // no usable date: nothing was written
        CutOff,    // the reply may have been cut short inside its header block
        Stitched,  // bytes were dropped inside the header block (ReplyDrops)
        Found,
    };
    Kind kind = Kind::None;
    // gap = correction + server - local (positive: the local clock is
    // behind), in whole seconds, saturated at the 64-bit limits.
    std::int64_t gap = 0;
    Arrival at;  // the local clocks when the header arrived
};

// The server's instant from the reply's Date header, and the local clocks
// when that header arrived, by the rules DateGap reads it with: CutOff when
// the reply may have been cut short before its header block ended, Stitched
// when bytes were dropped before then, None without a usable date. The
// reply is left as it is.
struct ServerDate {
    DateReading::Kind kind = DateReading::Kind::None;
    std::int64_t seconds = 0;  // since the epoch, UTC; when Found
    Arrival at;                // when Found
};
ServerDate ReadServerDate(const FetchState& state, ClockService& clock);

// Compares the instant of the reply's Date header with the local instant at
// which that header arrived. When found, writes "Server " and "Local  " with
// both as local times of day. Writes nothing when the reply has no usable
// date (none, one that does not parse, a cached copy, or a gateway's error
// reply) or may have been cut short before its header block ended
// (state.ReplyMayBeCut), and Stitched when bytes were dropped before its
// header block ended (state.Drops). Throws EConvertError for a correction text that is
// no integer, after the Local line. The reply is emptied either way, so that
// a disconnect without a new reply never reads it again.
DateReading DateGap(FetchState& state, std::string_view correctionText, ClockService& clock,
                    RunLog& log);

}  // namespace adjust
