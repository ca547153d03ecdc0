/*
 * Runs one step as a chain of callbacks: StepBy makes an Attempt, Try hands it from way to way,
 * and Finish reports the outcome line and then, if due, the warning. Each callback holds the
 * Attempt by shared_ptr, so it lives until the last answer arrives. The ways' callbacks also hold
 * a plain `this`, so the chain must outlive a way that has yet to answer.
 */
#include "fetch/stepchain.h"

#include <algorithm>
#include <utility>

namespace adjust {

// Reasons A and B that both advise X give the prefix, then "A。B。対処: X": equal advice is named
// once, in order of first appearance. No results give the prefix alone.
std::string StepFailedLine(const std::vector<StepResult>& results) {
    std::string reasons;
    std::vector<std::string> advice;
    for (const StepResult& result : results) {
        if (!result.reason.empty()) {
            reasons += (reasons.empty() ? "" : "。") + result.reason;
        }
        if (!result.advice.empty() &&
            std::find(advice.begin(), advice.end(), result.advice) == advice.end()) {
            advice.push_back(result.advice);
        }
    }
    std::string line = kStepFailedPrefix + reasons;
    for (std::size_t i = 0; i < advice.size(); ++i) {
        line += (i == 0 ? "。対処: " : "。または ") + advice[i];
    }
    return line;
}

struct StepChain::Attempt {
    StepRequest request;
    LineSink report;
    std::vector<StepResult> results;
    bool syncedBefore = false;  // the probe's answer before the first way ran
};

StepChain::StepChain(std::vector<ClockWay*> ways, SyncProbe* probe)
    : ways_(std::move(ways)), probe_(probe) {}

void StepChain::StepBy(const StepRequest& request, LineSink report) {
    auto attempt = std::make_shared<Attempt>(Attempt{request, std::move(report), {}, false});
    attempt->syncedBefore = probe_ != nullptr && probe_->SyncedBeforeStep();
    // Try indexes `ways_` unchecked, so an empty list has to end here.
    if (ways_.empty()) {
        Finish(attempt, StepFailedLine({}), false);
        return;
    }
    Try(attempt, 0);
}

void StepChain::Try(const std::shared_ptr<Attempt>& attempt, std::size_t index) {
    ways_[index]->Step(attempt->request, [this, attempt, index](StepResult result) {
        if (result.kind == StepResult::Kind::Set) {
            Finish(attempt, kClockSetLine, false);
            return;
        }
        const bool namesAutoSync = result.namesAutoSync;
        attempt->results.push_back(std::move(result));
        // TryNext from the last way ends the chain as a failure too.
        if (attempt->results.back().kind == StepResult::Kind::TryNext && index + 1 < ways_.size()) {
            Try(attempt, index + 1);
            return;
        }
        Finish(attempt, StepFailedLine(attempt->results), namesAutoSync);
    });
}

void StepChain::Finish(const std::shared_ptr<Attempt>& attempt, const std::string& line,
                       bool namesAutoSync) {
    attempt->report(line);
    if (namesAutoSync) {
        return;
    }
    // An earlier yes settles it: the probe is not asked again, and the warning appears once.
    if (attempt->syncedBefore) {
        attempt->report(kAutoSyncWarning);
        return;
    }
    if (probe_ != nullptr) {
        // Captures only the attempt, so a late answer does not touch the chain.
        probe_->AutoSyncActive(attempt->request.unattended, [attempt](bool active) {
            if (active) {
                attempt->report(kAutoSyncWarning);
            }
        });
    }
}

}  // namespace adjust
