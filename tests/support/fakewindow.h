// The form as a fetch sees it (FetchWindow), with the fields and the proxy
// setting a test picks; it counts the redraws and closes it is asked for and
// keeps what it is told of a run that ends without a step.
#pragma once

#include <string>
#include <vector>

#include "fetch/timerequest.h"
#include "platform/runlog.h"

namespace adjust::test {

class FakeWindow final : public FetchWindow {
public:
    int lanType = 1;
    bool proxyUse = false;
    std::string server, port = "8080", adjust = "0";
    MemoryRunLog log;
    int drawn = 0;
    int closes = 0;
    std::vector<NoStepReason> noStep;

    int LanType() const override { return lanType; }
    bool ProxyUse() const override { return proxyUse; }
    std::string ServerText() const override { return server; }
    std::string PortText() const override { return port; }
    std::string AdjustText() const override { return adjust; }
    RunLog& Log() override { return log; }
    void ProcessMessagesUntilDrawn() override { ++drawn; }
    void CloseMainWindow() override { ++closes; }
    void EndedWithoutStep(const NoStepReason& reason) override { noStep.push_back(reason); }
};

}  // namespace adjust::test
