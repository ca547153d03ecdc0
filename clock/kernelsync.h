// Whether someone keeps this clock synchronised, as the kernel itself knows
// it: a synchronisation daemon (systemd-timesyncd, chrony, ntpd) tells the
// kernel each time it disciplines the clock, and the kernel answers anyone,
// without privilege and without the system bus, through adjtimex(2) with no
// mode set. This is what a sandboxed service can ask (a DynamicUser= unit
// cannot reach dbus-daemon); systemd-timedated is asked after it.
#pragma once

#include <functional>

#include "clock/clockway.h"

namespace adjust {

// What adjtimex(2) with modes 0 reported.
struct KernelClockState {
    int result = -1;          // its return value: TIME_OK..TIME_ERROR, or -1
    int status = 0;           // timex.status, the STA_* bits
    long maxErrorMicros = 0;  // timex.maxerror
};

// A maximum error at or above this means nobody has disciplined the clock
// for a long while. The kernel adds 500 µs to it each second between two
// updates; the longest poll interval of the common daemons (ntpd's maxpoll
// 12, 4096 s) lets it grow by about 2 s, timesyncd's (2048 s) and chrony's
// (1024 s) by less. The kernel itself gives up at 16 s (STA_UNSYNC).
inline constexpr long kSyncedMaxErrorMicros = 4'000'000;

// True when the kernel's clock is being kept synchronised: the read worked,
// the kernel reports neither TIME_ERROR nor STA_UNSYNC, and its maximum
// error is below kSyncedMaxErrorMicros.
bool KernelSaysSynchronised(const KernelClockState& state);

// Reads the kernel's state (adjtimex with modes 0, which changes nothing).
KernelClockState ReadKernelClockState();

// The probe of the program: the kernel's state before the step, then, when
// that does not tell, `next` (systemd-timedated) after it.
class KernelSyncProbe final : public SyncProbe {
public:
    using Reader = std::function<KernelClockState()>;
    // A null `reader` reads the kernel (ReadKernelClockState).
    KernelSyncProbe(Reader reader, SyncProbe* next);
    bool SyncedBeforeStep() override;
    void AutoSyncActive(bool unattended, std::function<void(bool active)> answer) override;

private:
    Reader reader_;
    SyncProbe* next_;
};

}  // namespace adjust
