/*
 * Turns the errno value of one clock step into the outcome handed to `done`. Everything happens
 * before Step returns, so nothing here keeps `request` or `done` for later.
 */
#include "clock/directway.h"

#include <cerrno>
#include <string>

namespace adjust {

namespace {

std::string DirectReason(int error) {
    std::string reason = SystemReason(error);
    if (error == EPERM || error == EACCES) {
        reason += kNoClockRightNote;
    }
    return reason;
}

}  // namespace

void DirectWay::Step(const StepRequest& request, StepDone done) {
    const int error = clock_.StepLocalMicros(request.offsetMicros);
    if (error == 0) {
        done(StepResult::Set());
    } else if (error == EPERM) {
        done(StepResult::TryNext(DirectReason(error)));
    } else {
        done(StepResult::Failed(DirectReason(error)));
    }
}

}  // namespace adjust
