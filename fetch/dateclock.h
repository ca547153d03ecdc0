// The clock adjustment's reading of the server's time from the reply's Date
// header, for servers without a time page (setting source=date).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fetch/fetchstate.h"
#include "platform/clock.h"
#include "platform/runlog.h"

namespace adjust {

// The local instant at which the reply's bytes [begin, end) were complete:
// that of the latest arrival holding any of them, or the clock as it reads
// now when no recorded arrival does.
std::int64_t ArrivalSeconds(const FetchState& state, ClockService& clock, std::size_t begin,
                            std::size_t end);

// Compares the instant of the reply's Date header with the local instant at
// which that header arrived. Writes "Server " and "Local  " with both as local
// times of day and returns gap = correction + server - local (positive: the
// local clock is behind), saturated at the 64-bit limits. Returns nothing,
// having written nothing, when the reply has no usable date: none, one that
// does not parse, or a cached copy. Throws EConvertError for a correction
// text that is no integer, after the Local line. The reply is emptied either
// way, so that a disconnect without a new reply never reads it again.
std::optional<std::int64_t> DateGap(FetchState& state, std::string_view correctionText,
                                    ClockService& clock, RunLog& log);

}  // namespace adjust
