// One fetch of the time page: Start opens the connection (directly to the time
// service or through an HTTP proxy), the connect event sends an HTTP/1.0 GET,
// each arrival of data is collected, and the server's close hands the reply to
// AdjustClock. The reply is never parsed as HTTP; only the close ends a fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "clock/directway.h"
#include "dialup/dialupstate.h"
#include "fetch/adjustclock.h"
#include "fetch/fetchstate.h"
#include "fetch/stepchain.h"
#include "net/clientsocket.h"
#include "net/proxylogin.h"
#include "platform/runlog.h"

namespace adjust {

// Host of the time page's web server. The request's Host header always names
// it, whatever host the url setting names.
inline constexpr const char* kDefaultTimeHost = ADJUST_DEFAULT_TIME_HOST;

// The last line of an unattended run.
inline constexpr const char* kEndOfRunLine = "終了します";

// The default `url` setting.
std::string DefaultTimeUrl();

// Run mode, shared with the unattended run: AutoState 0 is manual use,
// 1 counting down to the start, 2 fetch started with the watchdog running.
struct RunMode {
    int AutoState = 0;
    int AutoCount = 0;
};

// Why an unattended fetch ended without a step, for the run's standard
// error: in unattended use the window's log does not say it (the dial-up
// gate closes the window without a line, and a reply without a time leaves
// only the elapsed line), or it is a failure the user must act on.
struct NoStepReason {
    enum class Kind {
        DialupDown,   // dial-up mode and no link: nothing was fetched
        NoTime,       // the reply held no time after the keyword
        NoDate,       // source=date: the reply held no usable Date header
        NoReply,      // not one byte of a reply came; `detail` says why, if known
        ProxyLogin,   // the reply was the proxy's 407
        ProxyFailed,  // the reply was the proxy's failed forward (502, 503, 504)
        Unanswered,   // the watchdog's time passed without an answer; `detail`
                      // is the log's line naming what was waited for
        NoAgreement,  // several servers, and no majority of them agreed
    };
    Kind kind = Kind::DialupDown;
    // The reply's first line, at most kStatusLineLimit bytes; empty when
    // nothing came (NoTime, NoDate and the proxy's kinds only).
    std::string statusLine{};
    std::string detail{};
    // NoTime and NoDate: the watchdog ended the reply while it was still
    // coming; the reply outgrew the buffer, so part of it was not kept.
    bool stillComing = false;
    bool tooLong = false;
};
inline constexpr std::size_t kStatusLineLimit = 200;

// The first line of `reply` (up to CR, LF or the end), cut to
// kStatusLineLimit bytes.
std::string StatusLineOf(std::string_view reply);

// Appends to `log` while the run that `counter` counts is still the one it
// was when the sink was made: a clock way that answers after a new run has
// started, or after the counter's owner is gone, writes nothing.
LineSink LogOfCurrentRun(const std::shared_ptr<std::uint64_t>& counter, RunLog& log);

// What the fetch reads from the window and asks of it.
class FetchWindow {
public:
    virtual ~FetchWindow() = default;
    virtual int LanType() const = 0;  // 0 dial-up, 1 always-on
    virtual bool ProxyUse() const = 0;
    virtual std::string ServerText() const = 0;  // proxy host
    virtual std::string PortText() const = 0;    // proxy port
    virtual std::string AdjustText() const = 0;  // correction in seconds
    virtual RunLog& Log() = 0;
    // Lets the window draw what is pending (bounded), so the log shows before
    // a blocking wait.
    virtual void ProcessMessagesUntilDrawn() = 0;
    // Asks the program to quit; the caller runs on to its end.
    virtual void CloseMainWindow() = 0;
    // Told, in unattended use only, why the fetch ends without a step.
    virtual void EndedWithoutStep(const NoStepReason& /*reason*/) {}
};

// The dial-up gate at a start: true when the run may go on. Otherwise it
// says so, in the log in manual use, or as the run's reason with the window
// closed in unattended use. A single fetch and a measurement share it.
bool DialupGateOpen(FetchWindow& window, const std::function<int()>& dialupState,
                    const RunMode& mode);

// What the fetch takes from a url that begins with "https://" (any case),
// or "http://" where it connects to the url's own server.
struct HttpsUrl {
    std::string host;  // without the brackets of an IPv6 literal
    int port = 443;    // 80 for http
    bool portGiven = false;
    std::string path;  // from the first '/' on, without a fragment; "/" at least
};

// The https url's parts; nothing for any other url, which is sent as it
// stands. Throws Exception for an https url without a usable host or port.
std::optional<HttpsUrl> ParseHttpsUrl(const std::string& url);

// The same for a url that begins with "http://" (any case), port 80 unless
// given; nothing for any other url. Throws Exception as ParseHttpsUrl does.
std::optional<HttpsUrl> ParseHttpUrl(const std::string& url);

// The HTTP/1.0 request for `timeUrl`, byte for byte. For an https url it is
// the request sent inside TLS: the path alone, and a Host header naming the
// url's host (the server picks its site by it).
// `proxyAuthorization`, when not empty, is sent as a Proxy-Authorization
// header after the others (a login to the proxy, asked for by its 407).
std::string BuildTimeRequest(const std::string& timeUrl,
                             const std::string& proxyAuthorization = {});

// True when `text` is a numeric IPv4 or IPv6 address, which the socket uses as
// it stands; any other text is a host name to resolve.
bool IsNumericAddress(const std::string& text);

class TimeRequest {
public:
    // Without a `stepper` the clock is set in this process only.
    TimeRequest(FetchState& state, ClientSocket& socket, FetchWindow& window, ClockService& clock,
                std::function<int()> dialupState, const RunMode& mode,
                ClockStepper* stepper = nullptr);

    // Starts a fetch. Throws EConvertError for a Port text that is no integer,
    // Exception for a port outside 1..65535 or an unusable https url, and the
    // socket's ESocketError. An https url goes over TLS to the url's host and
    // port, directly or through the proxy's CONNECT.
    void StartClick();

    // One reading of a measurement (fetch/measurement.h): connects and sends
    // like StartClick, without clearing the log or asking the dial-up gate,
    // and the fetch writes no connect or disconnect line; its end calls
    // `done` instead of AdjustClock, with the reply in the state. Throws as
    // StartClick does.
    void StartReading(std::function<void()> done);
    // How a proxy that answers 407 is logged in to (none: a 407 ends the
    // fetch with a line that says so). Must outlive the request. After a
    // 407, the login's answer goes with the same request on a new
    // connection, once a fetch; a second 407 ends the fetch as refused.
    void SetProxyLogin(ProxyLogin* login) { login_ = login; }
    // Without a proxy, a plain http url goes to the host and port it names
    // rather than to the time service's own host on port 80. A measurement
    // of several servers reads each where its url points; a single fetch
    // keeps the time service's host.
    void ConnectToUrlsServer(bool own) { toUrlsServer_ = own; }

    void ClientSocket1Connect();
    void ClientSocket1Read();
    // Throws EConvertError when the correction text is no integer. In
    // unattended use the step's lines are in the log before "終了します"; in
    // manual use they may come later, and are dropped if a new fetch has
    // cleared the log by then.
    void ClientSocket1Disconnect();

    // The unattended watchdog's end of the fetch, `seconds` after its start.
    // A made connection is closed, which runs ClientSocket1Disconnect inside
    // the call on what has come so far (the reply still coming). An attempt
    // still waiting (for the name, the connection, the proxy's CONNECT or the
    // TLS handshake) is abandoned with a log line that names what it waited
    // for and from where, which EndedWithoutStep also gets. Nothing under way
    // (a failure already reported, or no fetch): nothing to say.
    void WatchdogExpired(int seconds);

private:
    // Sets the socket's target and activates it.
    void Connect();
    // A new fetch (the socket idle) starts with no login of an earlier one.
    void ForgetLogin();
    // Appends to the log for as long as this fetch's log is shown.
    LineSink FetchLog();
    // Inside the disconnect event: after a proxy's 407, logs in and starts
    // the fetch again on a new connection (true), or leaves in
    // loginProblem_ the line that says why not (false).
    bool LogInToProxy();
    // What EndedWithoutStep is told at the end of a reply, if anything.
    // `failure`: the socket's reason; `unanswered`: the watchdog's line.
    std::optional<NoStepReason> WhyNoStep(TimeReading reading, bool nothingCame,
                                          const std::string& failure,
                                          const std::string& unanswered) const;

    FetchState& state_;
    ClientSocket& socket_;
    FetchWindow& window_;
    ClockService& clock_;
    std::function<int()> dialupState_;
    const RunMode& mode_;
    bool toUrlsServer_ = false;
    std::unique_ptr<DirectWay> ownDirect_;
    std::unique_ptr<StepChain> ownChain_;
    ClockStepper* stepper_;
    std::function<void()> readingDone_;  // set while this fetch is a reading
    ProxyLogin* login_ = nullptr;
    // The proxy of the fetch under way, when it goes through one.
    std::string proxyHost_;
    int proxyPort_ = 0;
    bool tunnel_ = false;            // https through the proxy: the login goes on CONNECT
    bool loginTried_ = false;        // this fetch has sent its one login
    std::string loginScheme_;        // the scheme it used
    std::uint64_t loginTicket_ = 0;  // its answer's, for the outcome
    SecretText loginHeader_;         // for the next plain request only
    std::string loginProblem_;       // why this fetch could not log in
    // This fetch's ends, for the lines that name them: where the connection
    // goes (the server or the proxy), and the https server behind a proxy.
    std::string connectTarget_;
    std::string tlsTarget_;
    bool connected_ = false;   // this fetch's connection was made
    int watchdogSeconds_ = 0;  // as WatchdogExpired was told
    // Counts the clears of the log. Shared with the sinks of pending steps,
    // which find it gone once this request is.
    std::shared_ptr<std::uint64_t> fetchNumber_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace adjust
