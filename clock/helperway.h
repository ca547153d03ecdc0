// The second way of setting the clock: the helper program adjust-settime
// (app/adjust-settime.cpp), started here without a shell and waited for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "clock/clockway.h"
#include "clock/grantadvice.h"

namespace adjust {

// How one run of the helper program adjust-settime ended (clock/settime.h
// has its argument rule and exit statuses).
struct HelperRun {
    int startError = 0;     // errno of a start that failed (ENOENT: not installed)
    bool exited = false;    // it ended by exiting, with `status`
    int status = 0;         // the exit status, or the signal that ended it
    bool timedOut = false;  // it was killed when the bounded wait ran out
    // Not started: the file, or this folder above it, may be changed by
    // another account (platform/trustedfile.h); its path.
    std::string openToOthers;
};

// The helper's path: the file adjust-settime in the folder of `programPath`,
// which must be a full path (else the result is empty). Never searched in
// PATH, the current folder or named by the environment.
std::string HelperPathFor(const std::string& programPath);

// The helper's argument for a step: the offset in whole milliseconds,
// rounded to the nearest.
long long HelperOffsetMs(long long offsetMicros);

// Runs the helper at `path` with the offset in milliseconds as its one
// argument, without a shell, once the file is found to be one that no other
// account can change (else it is not started, and `openToOthers` says why),
// and that very file: it is opened once, checked, and started through its
// descriptor, which it keeps as descriptor 3; and waits at most `timeoutMs` for it; a helper still
// running then is killed and reaped. The helper inherits this process's environment, which it never
// reads; see app/adjust-settime.cpp for why that is safe.
HelperRun RunSetTimeHelper(const std::string& path, long long offsetMs, std::uint32_t timeoutMs);

// The pieces of that run for a caller that waits in its own way: starts the
// helper as RunSetTimeHelper does (0, or the errno of a failed start), and
// reads a wait status as its end.
int StartSetTimeHelper(const std::string& path, long long offsetMs, pid_t& pid,
                       std::string* openToOthers = nullptr);
HelperRun HelperRunOf(int status);

// A path as a shell reads it back: unchanged when it holds only characters no
// shell treats specially, else in single quotes.
std::string ShellWord(const std::string& text);

// The helper program adjust-settime beside the program file, which holds the
// file capability cap_sys_time. A missing helper, one this user may not run,
// and one without its capability let the next way be tried. Any other end is
// final: a helper that was killed or hung may have set the clock after all,
// and a time the kernel refused would be refused to the next way too.
class HelperWay final : public ClockWay {
public:
    using Runner = std::function<HelperRun(const std::string& path, long long offsetMs)>;
    // Runs the helper without blocking and reports its end later (once).
    using ManualRunner = std::function<void(const std::string& path, long long offsetMs,
                                            std::function<void(HelperRun)> finished)>;
    // Where this process runs, for the failure line's advice.
    using ScopeReader = std::function<CapabilityScope()>;
    // A null `runner` starts the file with RunSetTimeHelper and waits for it
    // at most two seconds. `manual`, when given, runs it for manual steps, so
    // that the window never waits for it. A null `scope` reads this
    // process's (ThisProcessScope).
    HelperWay(std::string path, Runner runner, ManualRunner manual = nullptr,
              ScopeReader scope = nullptr);
    void Step(const StepRequest& request, StepDone done) override;

    // The end of a run, and how long a run may take.
    static constexpr std::uint32_t kTimeoutMs = 2000;

private:
    void Finish(const HelperRun& run, const StepDone& done) const;

    std::string path_;
    Runner runner_;
    ManualRunner manual_;
    ScopeReader scope_;
};

}  // namespace adjust
