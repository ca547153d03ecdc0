// The first way of setting the clock: in this process.
#pragma once

#include "clock/clock.h"
#include "clock/clockway.h"

namespace adjust {

// Added to the system's reason when this process lacks the right.
inline constexpr const char* kNoClockRightNote = "（時刻を設定する権限 CAP_SYS_TIME がありません）";

// One clock_adjtime change in this process: works with CAP_SYS_TIME (root, or a service
// that grants it). Only a refusal for want of that right (EPERM) lets the
// next way be tried.
class DirectWay final : public ClockWay {
public:
    explicit DirectWay(ClockService& clock) : clock_(clock) {}
    void Step(const StepRequest& request, StepDone done) override;

private:
    ClockService& clock_;
};

}  // namespace adjust
