// The contract of the ways of setting the clock: what is asked (a step), how
// one way ends, the way itself, and the probe for automatic synchronisation.
// Each way is a file pair of its own (directway, helperway, timedate); the
// chain that tries them in order is the fetch's (fetch/stepchain.h).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "clock/settime.h"

namespace adjust {

// The clock is stepped only when the gap's absolute value, in whole seconds,
// lies in this range.
inline constexpr long long kMinStepSeconds = settime::kMinStep;
inline constexpr long long kMaxStepSeconds = settime::kMaxStep;

// The line of a step that was made, whichever way made it, and the start of
// the line of one that was not (the reasons and advice follow).
inline constexpr const char* kClockSetLine = "時刻を合わせました";
inline constexpr const char* kStepFailedPrefix = "時刻を合わせられませんでした: ";

// Where the lines of a step go once it has ended; possibly later, from the
// event loop.
using LineSink = std::function<void(const std::string& line)>;

struct StepRequest {
    // How far to move the clock, in microseconds, relative to the moment the
    // change lands; positive moves it forward. Its absolute value lies within
    // half a second of a step the rule allows, so in
    // settime::kMinOffsetMs..kMaxOffsetMs milliseconds.
    long long offsetMicros = 0;
    // Unattended: nobody is there to give a password, and the program ends
    // five seconds after the fetch, so every answer is awaited (bounded)
    // before StepBy returns. Manual: answers may come later.
    bool unattended = false;
};

// Moves the wall clock by the request's offset, relative to the moment the
// change is carried out (never to a time read earlier), by whichever way can.
class ClockStepper {
public:
    virtual ~ClockStepper() = default;
    // Reports the outcome line (kClockSetLine, or a line that starts with
    // kStepFailedPrefix), then perhaps one warning line.
    virtual void StepBy(const StepRequest& request, LineSink report) = 0;
};

// How one way of setting the clock ended.
struct StepResult {
    enum class Kind {
        Set,      // the clock was stepped
        TryNext,  // this way is missing or lacks the right; nothing was set
        Failed,   // this way was there and failed; nothing more is tried
    };
    Kind kind = Kind::Failed;
    std::string reason;          // for the failure line: what went wrong
    std::string advice;          // for the failure line: what the user can do
    bool namesAutoSync = false;  // the reason is active automatic synchronisation

    static StepResult Set() { return {Kind::Set, {}, {}, false}; }
    static StepResult TryNext(std::string reason, std::string advice = {}) {
        return {Kind::TryNext, std::move(reason), std::move(advice), false};
    }
    static StepResult Failed(std::string reason, std::string advice = {},
                             bool namesAutoSync = false) {
        return {Kind::Failed, std::move(reason), std::move(advice), namesAutoSync};
    }
};

using StepDone = std::function<void(StepResult result)>;

// One way of setting the clock. Calls `done` exactly once: before Step
// returns, or later from the event loop; never after the way is destroyed.
class ClockWay {
public:
    virtual ~ClockWay() = default;
    virtual void Step(const StepRequest& request, StepDone done) = 0;
};

// Whether automatic time synchronisation is active, which would undo a step.
class SyncProbe {
public:
    virtual ~SyncProbe() = default;
    // Asked once before a step's first way runs: whether the clock is known
    // to be kept synchronised right now. A step itself makes the kernel
    // forget that, so it cannot be asked afterwards. False when it cannot
    // tell; then AutoSyncActive is asked after the step.
    virtual bool SyncedBeforeStep() { return false; }
    // Answers once, false when it cannot tell; same timing rule as ClockWay.
    virtual void AutoSyncActive(bool unattended, std::function<void(bool active)> answer) = 0;
};

// The system's text for an errno value, for a reason in the failure line.
std::string SystemReason(int error);

}  // namespace adjust
