#include "fetch/runstatus.h"

#include "clock/clockway.h"
#include "fetch/adjustclock.h"

namespace adjust {

int StatusAfterLine(int status, std::string_view line) {
    if (line == kClockSetLine || line == kWithinTwoSecondsLine) {
        return kExitClockSet;
    }
    if (line.starts_with(kStepFailedPrefix)) {
        return kExitNotSet;
    }
    // Nothing there was a time: the proxy's own reply (its login asked for,
    // or its forward failed), text that ends inside the time or runs across
    // dropped bytes.
    if (line == kProxyLoginLine || line == kProxyFailedLine || line == kEndsInTimeLine ||
        line == kStitchedLine) {
        return kExitNoTime;
    }
    // The minute rule, a late reply, a cut one: a time was read and refused.
    if (line.ends_with(kNoStepEnding)) {
        return kExitGapRefused;
    }
    return status;
}

}  // namespace adjust
