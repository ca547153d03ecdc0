// Stand-ins around a whole fetch over the real client socket: a window that
// sends the fetch through a proxy on an always-on link, and a catcher of what
// the error report would show.
#pragma once

#include <string>
#include <vector>

#include "fetch/timerequest.h"
#include "platform/errorreport.h"
#include "platform/runlog.h"

namespace adjust::test {

// The window's fields for an always-on fetch through the proxy
// `server`:`port`, with no correction; its log is kept in memory.
class ProxyWindow final : public FetchWindow {
public:
    std::string server;
    std::string port;
    MemoryRunLog log;

    int LanType() const override { return 1; }
    bool ProxyUse() const override { return true; }
    std::string ServerText() const override { return server; }
    std::string PortText() const override { return port; }
    std::string AdjustText() const override { return "0"; }
    RunLog& Log() override { return log; }
    void ProcessMessagesUntilDrawn() override {}
    void CloseMainWindow() override {}
};

// Keeps every message sent to the error report while it lives, and restores
// the previous sink whatever way the test leaves.
class ErrorsCaught {
public:
    ErrorsCaught()
        : previous_(SetErrorSink([this](const std::string& m) { messages.push_back(m); })) {}
    ~ErrorsCaught() { SetErrorSink(previous_); }
    ErrorsCaught(const ErrorsCaught&) = delete;
    ErrorsCaught& operator=(const ErrorsCaught&) = delete;
    std::vector<std::string> messages;

private:
    ErrorSink previous_;
};

}  // namespace adjust::test
