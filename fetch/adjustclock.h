// The end of every fetch: read the server's time of day out of the reply,
// compare it with the local clock plus the user's correction, and step the
// clock or say in the run log why not.
#pragma once

#include <string>
#include <string_view>

#include "fetch/fetchstate.h"
#include "platform/clock.h"
#include "platform/clockway.h"
#include "platform/runlog.h"

namespace adjust {

// Reads state.ReplyBuffer (and cuts it in place), state.RequestTick,
// state.TimeKeyword and state.Arrivals; appends its lines to `log`; may set
// the clock. `local` is the local time of day at the arrival that completed
// the server's time (the bytes from two before its first colon to five after
// it), and the clock as it reads now when no arrival holds them. With
// state.Source Date the server's time is the reply's Date header instead
// (fetch/dateclock.h), under the same rules. Sign convention: gap = correction + server - local, so
// a positive gap means the local clock is behind and is moved forward; the step is then applied to
// the clock as it reads when the step is made. Throws EConvertError when `correctionText` is not an
// integer, after the lines up to the "Local" line have been written and before the clock is
// touched.
// The clock is stepped by `stepper`: every line up to the decision goes to
// `log` before this returns; the step's own lines go to `report`, which the
// caller guards if the log may have moved on by then.
void AdjustClock(FetchState& state, std::string_view correctionText, ClockService& clock,
                 RunLog& log, ClockStepper& stepper, bool unattended, LineSink report);

}  // namespace adjust
