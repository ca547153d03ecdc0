// The chain that tries the ways of setting the clock in order, and the line it
// writes when none of them could.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "clock/clockway.h"

namespace adjust {

// Tries the ways in order until one sets the clock or fails for good; a way
// that lets the next be tried adds its reason and advice to the failure line
// written when none is left. After the outcome line it adds kAutoSyncWarning
// when synchronisation is active, unless the failure line already says so:
// as the probe (if any) knew it before the first way ran, or else as it
// answers once after the outcome. Overlapping steps are independent.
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

}  // namespace adjust
