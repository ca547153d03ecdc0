// AdjustClock with the clock stepped in this process only (the direct way,
// through a chain of its own) and the step's lines written straight to the
// log: what the tests of the reading and the decision, the fuzz target and
// the benchmark need. The program itself always passes its chain of ways.
#pragma once

#include <string>
#include <string_view>

#include "clock/clock.h"
#include "clock/directway.h"
#include "fetch/adjustclock.h"
#include "fetch/fetchstate.h"
#include "fetch/stepchain.h"
#include "platform/runlog.h"

namespace adjust {

inline TimeReading AdjustClockInProcess(FetchState& state, std::string_view correctionText,
                                        ClockService& clock, RunLog& log) {
    DirectWay direct(clock);
    StepChain chain({&direct});
    return AdjustClock(state, correctionText, clock, log, chain, false,
                       [&log](const std::string& line) { log.Append(line); });
}

}  // namespace adjust
