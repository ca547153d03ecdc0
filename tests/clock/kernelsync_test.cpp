// The kernel's own synchronisation state, as the sync warning reads it
// before a step: the rule on adjtimex's answer, and one real read.
#include <gtest/gtest.h>
#include <sys/timex.h>

#include "clock/kernelsync.h"

namespace adjust {
namespace {

TEST(KernelSaysSynchronised, OnlyADisciplinedClockWithASmallError) {
    struct Row {
        const char* name;
        KernelClockState state;
        bool synchronised;
    };
    // Each refusing row isolates one condition where it can. The limit itself is excluded:
    // kSyncedMaxErrorMicros - 1 passes and kSyncedMaxErrorMicros does not. STA_UNSYNC refuses even
    // with TIME_OK and an error of 0, and TIME_ERROR refuses even with no flag set. The failed
    // read matters because its zero flags and zero error would pass if the -1 result were not
    // looked at.
    const Row rows[] = {
        {"a daemon keeps it", {TIME_OK, STA_PLL, 20'000}, true},
        {"a leap second is due", {TIME_INS, STA_PLL | STA_INS, 20'000}, true},
        {"just under the limit", {TIME_OK, STA_PLL, kSyncedMaxErrorMicros - 1}, true},
        {"at the limit", {TIME_OK, STA_PLL, kSyncedMaxErrorMicros}, false},
        {"nobody ever did (a fresh boot)", {TIME_ERROR, STA_UNSYNC, 16'000'000}, false},
        {"unsynchronised, whatever the error", {TIME_OK, STA_UNSYNC, 0}, false},
        {"the kernel reports an error state", {TIME_ERROR, 0, 0}, false},
        {"the read failed", {-1, 0, 0}, false},
        {"a negative error is no answer", {TIME_OK, 0, -1}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(KernelSaysSynchronised(row.state), row.synchronised) << row.name;
    }
}

// The read needs no privilege and changes nothing; whatever this machine's
// state, the kernel answers with one of its states.
TEST(ReadKernelClockState, TheKernelAnswersWithoutPrivilege) {
    const KernelClockState state = ReadKernelClockState();
    // TIME_OK is 0, so this bound also rules out the -1 of a failed adjtimex call.
    EXPECT_GE(state.result, TIME_OK);
    EXPECT_LE(state.result, TIME_ERROR);
    EXPECT_GE(state.maxErrorMicros, 0);
}

// Stands in for the probe behind the kernel's. It answers inside the call, so the test needs no
// event loop, and it counts only the AutoSyncActive questions.
class CountingProbe final : public SyncProbe {
public:
    bool before = false;
    bool after = false;
    int askedAfter = 0;
    bool SyncedBeforeStep() override { return before; }
    void AutoSyncActive(bool /*unattended*/, std::function<void(bool)> answer) override {
        ++askedAfter;
        answer(after);
    }
};

TEST(KernelSyncProbe, TheKernelFirstThenTheNextProbe) {
    struct Row {
        const char* name;
        bool kernelSynced;
        bool nextBefore;
        bool nextAfter;
        bool before;  // SyncedBeforeStep
        bool after;   // AutoSyncActive
    };
    // The first two rows keep the two questions apart: a synchronised kernel gives true before the
    // step yet false afterwards, when the next probe says false, and the second row is the
    // reverse.
    const Row rows[] = {
        {"the kernel is synchronised", true, false, false, true, false},
        {"the kernel is not, timedated's NTP is on", false, false, true, false, true},
        {"neither", false, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CountingProbe next;
        next.before = row.nextBefore;
        next.after = row.nextAfter;
        const KernelClockState state = row.kernelSynced
                                           ? KernelClockState{TIME_OK, STA_PLL, 1000}
                                           : KernelClockState{TIME_ERROR, STA_UNSYNC, 16'000'000};
        int reads = 0;
        KernelSyncProbe probe(
            [&] {
                ++reads;
                return state;
            },
            &next);
        EXPECT_EQ(probe.SyncedBeforeStep(), row.before);
        EXPECT_EQ(reads, 1);
        bool answered = false;
        // Starts as the opposite of the expected answer, so a callback that never delivers its
        // value cannot pass by luck.
        bool active = !row.after;
        probe.AutoSyncActive(true, [&](bool a) {
            answered = true;
            active = a;
        });
        EXPECT_TRUE(answered);
        EXPECT_EQ(active, row.after);
        EXPECT_EQ(next.askedAfter, 1) << "the bus is asked only by the next probe, once";
    }
    // With no next probe, AutoSyncActive must still call back, with false, and before it returns:
    // `active` starts true and is read straight after the call.
    KernelSyncProbe alone(
        [] {
            return KernelClockState{TIME_ERROR, STA_UNSYNC, 16'000'000};
        },
        nullptr);
    bool active = true;
    alone.AutoSyncActive(false, [&](bool a) { active = a; });
    EXPECT_FALSE(active);
}

}  // namespace
}  // namespace adjust
