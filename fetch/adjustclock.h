// The end of every fetch: read the server's time of day out of the reply,
// compare it with the local clock plus the user's correction, and step the
// clock or say in the run log why not.
#pragma once

#include <string_view>

#include "fetch/fetchstate.h"
#include "platform/clock.h"
#include "platform/runlog.h"

namespace adjust {

// The clock is stepped only when the gap's absolute value lies in this range.
inline constexpr long long kMinStepSeconds = 3;
inline constexpr long long kMaxStepSeconds = 59;

// Reads state.ReplyBuffer (and cuts it in place), state.RequestTick,
// state.TimeKeyword and state.FirstDataTime; appends its lines to `log`; may
// set the clock. Sign convention: gap = correction + server - local, so a
// positive gap means the local clock is behind and is moved forward.
// Throws EConvertError when `correctionText` is not an integer, after the
// lines up to the "Local" line have been written and before the clock is
// touched.
void AdjustClock(FetchState& state, std::string_view correctionText, ClockService& clock,
                 RunLog& log);

// The log line for a refused clock change, with the system's reason for
// `error` (an errno value) and, for a missing privilege, what to do about it.
std::string ClockRefusedLine(int error);

}  // namespace adjust
