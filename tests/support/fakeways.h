// Ways of setting the clock that tests script: each answers at once with the
// result it was given, or holds the answer until the test releases it, as a
// password dialog would. None touches any clock.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "clock/clockway.h"

namespace adjust::test {

class FakeWay final : public ClockWay {
public:
    StepResult result{StepResult::Kind::Set, {}, {}, false};
    bool holds = false;  // keep the answer until Release()
    std::vector<StepRequest> requests;
    std::vector<StepDone> pending;

    static StepResult Next(std::string reason, std::string advice = {}) {
        return {StepResult::Kind::TryNext, std::move(reason), std::move(advice), false};
    }
    static StepResult Fail(std::string reason, bool namesAutoSync = false) {
        return {StepResult::Kind::Failed, std::move(reason), {}, namesAutoSync};
    }

    void Step(const StepRequest& request, StepDone done) override {
        requests.push_back(request);
        if (holds) {
            pending.push_back(std::move(done));
        } else {
            done(result);
        }
    }

    // Answers the oldest held step with `result`.
    void Release() {
        StepDone done = std::move(pending.front());
        pending.erase(pending.begin());
        done(result);
    }
};

class FakeProbe final : public SyncProbe {
public:
    bool active = false;
    std::vector<bool> asked;  // the unattended flag of each question

    void AutoSyncActive(bool unattended, std::function<void(bool)> answer) override {
        asked.push_back(unattended);
        answer(active);
    }
};

// Records each step asked for and keeps its sink, so a test decides when and
// what the step reports.
class FakeStepper final : public ClockStepper {
public:
    std::vector<StepRequest> requests;
    std::vector<LineSink> sinks;

    void StepBy(const StepRequest& request, LineSink report) override {
        requests.push_back(request);
        sinks.push_back(std::move(report));
    }
};

}  // namespace adjust::test
