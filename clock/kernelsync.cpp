/*
 * Reads the kernel's clock state with adjtimex, judges from it whether the clock is being
 * disciplined, and offers that as a probe which hands on to the next probe what the kernel does
 * not settle.
 */
#include "clock/kernelsync.h"

#include <sys/timex.h>

#include <utility>

namespace adjust {

bool KernelSaysSynchronised(const KernelClockState& state) {
    if (state.result < 0 || state.result == TIME_ERROR) {
        return false;
    }
    // A maximum error of 3,999,999 µs still passes and 4,000,000 does not, even with STA_UNSYNC
    // clear.
    return (state.status & STA_UNSYNC) == 0 && state.maxErrorMicros >= 0 &&
           state.maxErrorMicros < kSyncedMaxErrorMicros;
}

KernelClockState ReadKernelClockState() {
    // modes 0: a read. The kernel looks at no other field of the request.
    timex request{};
    request.modes = 0;
    KernelClockState state;
    state.result = adjtimex(&request);
    // After a failed call the other fields keep their defaults; the negative result alone makes
    // the verdict false.
    if (state.result >= 0) {
        state.status = request.status;
        state.maxErrorMicros = request.maxerror;
    }
    return state;
}

KernelSyncProbe::KernelSyncProbe(Reader reader, SyncProbe* next)
    : reader_(std::move(reader)), next_(next) {
    if (!reader_) {
        reader_ = ReadKernelClockState;
    }
}

bool KernelSyncProbe::SyncedBeforeStep() {
    // The next probe is asked only when the kernel's answer is no.
    return KernelSaysSynchronised(reader_()) || (next_ != nullptr && next_->SyncedBeforeStep());
}

void KernelSyncProbe::AutoSyncActive(bool unattended, std::function<void(bool active)> answer) {
    if (next_ == nullptr) {
        answer(false);
        return;
    }
    next_->AutoSyncActive(unattended, std::move(answer));
}

}  // namespace adjust
