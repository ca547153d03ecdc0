// The tool's side of a benchmarked fetch, shared by adjust_fetchbench and
// adjust_httpsonce: the window's fields, a clock that refuses every change,
// and the tool's own path from Start to the clock decision over a socket of
// the tool's, driven by a Qt event loop.
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "platform/errorreport.h"
#include "platform/runlog.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kKeyword = "Date.parse";

inline double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The machine's clocks for reading; setting is refused and counted, so a
// benchmark can never move the clock.
class ReadOnlyClock final : public adjust::ClockService {
public:
    std::uint32_t TickCount() override { return system_.TickCount(); }
    std::string LocalTimeOfDay() override { return system_.LocalTimeOfDay(); }
    std::int64_t LocalSeconds() override { return system_.LocalSeconds(); }
    int SetLocalSeconds(std::int64_t /*seconds*/) override {
        ++refused;
        return EPERM;
    }
    void SleepMs(std::uint32_t /*ms*/) override {}

    int refused = 0;

private:
    adjust::SystemClock system_;
};

// The window's side of a fetch: always-on, correction 0; through the "proxy"
// at the loopback server when given its port, else straight to the url.
class BenchWindow final : public adjust::FetchWindow {
public:
    explicit BenchWindow(int proxyPort) : proxy_(proxyPort > 0), port_(std::to_string(proxyPort)) {}
    int LanType() const override { return 1; }
    bool ProxyUse() const override { return proxy_; }
    std::string ServerText() const override { return "127.0.0.1"; }
    std::string PortText() const override { return port_; }
    std::string AdjustText() const override { return "0"; }
    adjust::RunLog& Log() override { return log; }
    void ProcessMessagesUntilDrawn() override {}
    void CloseMainWindow() override {}

    adjust::MemoryRunLog log;

private:
    bool proxy_;
    std::string port_;
};

inline bool HasDecision(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line == "２秒以内の誤差なので自動調整しません" || line == "時刻を合わせました" ||
            line == "１分以上違うので自動調整しません") {
            return true;
        }
    }
    return false;
}

// The tool's path. One object for the whole run, as in the program, where the
// window owns the socket for its whole life. `proxyPort` 0 fetches `url`
// directly (the https rounds).
template <class Socket>
class ToolFetch {
public:
    template <class... SocketArgs>
    ToolFetch(const std::string& url, int proxyPort, SocketArgs&&... socketArgs)
        : socket_(std::forward<SocketArgs>(socketArgs)...),
          window_(proxyPort),
          request_(
              state_, socket_, window_, clock_, [] { return 0; }, mode_) {
        state_.TimeUrl = url;
        state_.TimeKeyword = kKeyword;
        socket_.OnConnect = [this] { request_.ClientSocket1Connect(); };
        socket_.OnRead = [this] { request_.ClientSocket1Read(); };
        socket_.OnDisconnect = [this] {
            request_.ClientSocket1Disconnect();
            decided_ = Clock::now();
            done_ = true;
            loop_.quit();
        };
    }

    double Run() {
        done_ = false;
        error_.clear();
        // Here, not once: the sink is the process's, and two fetch paths
        // take turns.
        adjust::SetErrorSink([this](const std::string& message) {
            error_ = message;
            loop_.quit();
        });
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop_, &QEventLoop::quit);
        limit.start(10000);
        const Clock::time_point start = Clock::now();
        adjust::GuardEvent([this] { request_.StartClick(); });
        if (!done_ && error_.empty()) {
            loop_.exec();
        }
        if (!error_.empty()) {
            throw std::runtime_error("the tool's fetch failed: " + error_);
        }
        if (!done_) {
            throw std::runtime_error("the tool's fetch did not end within 10 s");
        }
        if (!HasDecision(window_.log.Lines())) {
            throw std::runtime_error("the tool's fetch ended without a clock decision");
        }
        if (clock_.refused != 0) {
            throw std::runtime_error("the tool asked to set the clock");
        }
        return MsBetween(start, decided_);
    }

private:
    adjust::FetchState state_;
    Socket socket_;
    BenchWindow window_;
    ReadOnlyClock clock_;
    adjust::RunMode mode_;
    adjust::TimeRequest request_;
    QEventLoop loop_;
    bool done_ = false;
    Clock::time_point decided_{};
    std::string error_;
};

}  // namespace bench
