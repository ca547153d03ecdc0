// The end of every fetch: read the server's time of day out of the reply,
// compare it with the local clock plus the user's correction, and step the
// clock or say in the run log why not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/fetchstate.h"
#include "platform/clock.h"
#include "platform/runlog.h"
#include "platform/settime.h"

namespace adjust {

// The clock is stepped only when the gap's absolute value lies in this range.
inline constexpr long long kMinStepSeconds = settime::kMinStep;
inline constexpr long long kMaxStepSeconds = settime::kMaxStep;

// The line of a step that was made, whichever way made it.
inline constexpr const char* kClockSetLine = "時刻を合わせました";

// Where the lines of a step go once it has ended; possibly later, from the
// event loop.
using LineSink = std::function<void(const std::string& line)>;

struct StepRequest {
    long long gapSeconds = 0;  // |gap| in kMinStepSeconds..kMaxStepSeconds
    // Unattended: nobody is there to give a password, and the program ends
    // five seconds after the fetch, so every answer is awaited (bounded)
    // before StepBy returns. Manual: answers may come later.
    bool unattended = false;
};

// Steps the wall clock by a whole number of seconds: the clock is set to the
// whole second it read plus the gap, with the sub-second part zero.
class ClockStepper {
public:
    virtual ~ClockStepper() = default;
    // Reports the outcome line (kClockSetLine, or a line that starts with
    // "時刻を合わせられませんでした"), then perhaps one warning line.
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
    // Answers once, false when it cannot tell; same timing rule as ClockWay.
    virtual void AutoSyncActive(bool unattended, std::function<void(bool active)> answer) = 0;
};

// clock_settime in this process: works with CAP_SYS_TIME (root, or a service
// that grants it). Only a refusal for want of that right (EPERM) lets the
// next way be tried.
class DirectWay final : public ClockWay {
public:
    explicit DirectWay(ClockService& clock) : clock_(clock) {}
    void Step(const StepRequest& request, StepDone done) override;

private:
    ClockService& clock_;
};

// The helper program adjust-settime beside the program file, which holds the
// file capability cap_sys_time. A missing helper, one this user may not run,
// and one without its capability let the next way be tried. Any other end is
// final: a helper that was killed or hung may have set the clock after all,
// and a time the kernel refused would be refused to the next way too.
class HelperWay final : public ClockWay {
public:
    using Runner = std::function<HelperRun(const std::string& path, long long step)>;
    // Runs the helper without blocking and reports its end later (once).
    using ManualRunner = std::function<void(const std::string& path, long long step,
                                            std::function<void(HelperRun)> finished)>;
    // A null `runner` starts the file with RunSetTimeHelper and waits for it
    // at most two seconds. `manual`, when given, runs it for manual steps, so
    // that the window never waits for it.
    HelperWay(std::string path, Runner runner, ManualRunner manual = nullptr);
    void Step(const StepRequest& request, StepDone done) override;

    // The end of a run, and how long a run may take.
    static constexpr std::uint32_t kTimeoutMs = 2000;

private:
    void Finish(const HelperRun& run, const StepDone& done) const;

    std::string path_;
    Runner runner_;
    ManualRunner manual_;
};

// Tries the ways in order until one sets the clock or fails for good; a way
// that lets the next be tried adds its reason and advice to the failure line
// written when none is left. After the outcome line, asks the probe (if any)
// once and adds kAutoSyncWarning when synchronisation is active, unless the
// failure line already says so. Overlapping steps are independent.
class StepChain final : public ClockStepper {
public:
    explicit StepChain(std::vector<ClockWay*> ways, SyncProbe* probe = nullptr);
    void StepBy(const StepRequest& request, LineSink report) override;

private:
    struct Attempt;
    void Try(const std::shared_ptr<Attempt>& attempt, std::size_t index);
    void Finish(const std::shared_ptr<Attempt>& attempt, const std::string& line,
                bool namesAutoSync);

    std::vector<ClockWay*> ways_;
    SyncProbe* probe_;
};

inline constexpr const char* kAutoSyncWarning =
    "注意: 自動時刻同期が有効です。合わせた時刻は自動同期で上書きされることがあります";

// The failure line of a chain whose every way gave up: the reasons in order,
// then what to do.
std::string StepFailedLine(const std::vector<StepResult>& results);

// A path as a shell reads it back: unchanged when it holds only characters no
// shell treats specially, else in single quotes.
std::string ShellWord(const std::string& text);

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
void AdjustClock(FetchState& state, std::string_view correctionText, ClockService& clock,
                 RunLog& log);

// The same, with the clock stepped by `stepper`: every line up to the
// decision goes to `log` before this returns; the step's own lines go to
// `report`, which the caller guards if the log may have moved on by then.
void AdjustClock(FetchState& state, std::string_view correctionText, ClockService& clock,
                 RunLog& log, ClockStepper& stepper, bool unattended, LineSink report);

// The log line for a refused clock change, with the system's reason for
// `error` (an errno value) and, for a missing privilege, what to do about it.
std::string ClockRefusedLine(int error);

}  // namespace adjust
