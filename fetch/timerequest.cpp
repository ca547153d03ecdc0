#include "fetch/timerequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/ascii.h"
#include "platform/convert.h"
#include "platform/exception.h"

namespace adjust {

namespace {

constexpr int kReceiveChunk = 10000;
constexpr std::uint32_t kExitDelayMs = 5000;

// "host:port" for the lines that name an end, an IPv6 address in brackets.
std::string HostPortText(const std::string& host, int port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

// The line of an end that did not answer within the watchdog's time.
std::string UnansweredLine(const std::string& what, int seconds, const std::string& target) {
    return what + " " + IntToStr(seconds) + " 秒以内に応答がありませんでした [ " + target + " ]";
}

}  // namespace

std::string StatusLineOf(std::string_view reply) {
    reply = reply.substr(0, reply.find_first_of(std::string_view("\r\n\0", 3)));
    return std::string(reply.substr(0, kStatusLineLimit));
}

std::string DefaultTimeUrl() {
    return std::string("http://") + kDefaultTimeHost + "/cgi-bin/JST.pl";
}

namespace {

[[noreturn]] void BadUrl(const std::string& url, std::string_view scheme) {
    throw Exception("'" + url + "' は " + std::string(scheme) + " の url として使えません");
}

// The parts of a url that begins with `scheme` ("https" or "http", then
// "://", any case), a missing port being `defaultPort`; nothing for a url of
// another scheme. Throws Exception for one without a usable host or port.
std::optional<HttpsUrl> ParseUrlOf(const std::string& url, std::string_view scheme,
                                   int defaultPort) {
    const std::string prefix = std::string(scheme) + "://";
    if (!StartsWithIgnoringAsciiCase(url, prefix)) {
        return std::nullopt;
    }
    const std::string rest = url.substr(prefix.size());
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, authorityEnd);
    std::string tail = authorityEnd == std::string::npos ? "" : rest.substr(authorityEnd);
    if (const std::size_t fragment = tail.find('#'); fragment != std::string::npos) {
        tail.resize(fragment);  // a fragment never goes to the server
    }
    HttpsUrl parsed;
    parsed.port = defaultPort;
    parsed.path = tail.empty() || tail[0] != '/' ? "/" + tail : tail;

    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            BadUrl(url, scheme);
        }
        parsed.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                BadUrl(url, scheme);
            }
            portText = after.substr(1);
            parsed.portGiven = true;
        }
        if (!IsNumericAddress(parsed.host) || parsed.host.find(':') == std::string::npos) {
            BadUrl(url, scheme);
        }
    } else {
        const std::size_t colon = authority.find(':');
        parsed.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            parsed.portGiven = true;
        }
    }
    // A host the resolver and the certificate check can take: no user part,
    // no blanks or controls.
    if (parsed.host.empty() || parsed.host.find_first_of("@ \t\r\n") != std::string::npos) {
        BadUrl(url, scheme);
    }
    if (parsed.portGiven) {
        if (portText.empty() || portText.size() > 5 ||
            portText.find_first_not_of("0123456789") != std::string::npos) {
            BadUrl(url, scheme);
        }
        parsed.port = std::stoi(portText);
        if (parsed.port < 1 || parsed.port > 65535) {
            BadUrl(url, scheme);
        }
    }
    // The request line must stay one line.
    if (parsed.path.find_first_of(" \r\n") != std::string::npos) {
        BadUrl(url, scheme);
    }
    return parsed;
}

}  // namespace

std::optional<HttpsUrl> ParseHttpsUrl(const std::string& url) {
    return ParseUrlOf(url, "https", 443);
}

std::optional<HttpsUrl> ParseHttpUrl(const std::string& url) {
    return ParseUrlOf(url, "http", 80);
}

std::string BuildTimeRequest(const std::string& timeUrl, const std::string& proxyAuthorization) {
    if (!proxyAuthorization.empty()) {
        std::string request = BuildTimeRequest(timeUrl);
        request.resize(request.size() - 2);  // before the empty line
        request.reserve(request.size() + proxyAuthorization.size() + 25);
        request += "Proxy-Authorization: ";
        request += proxyAuthorization;
        request += "\r\n\r\n";
        return request;
    }
    if (const auto https = ParseHttpsUrl(timeUrl)) {
        std::string host =
            https->host.find(':') != std::string::npos ? "[" + https->host + "]" : https->host;
        if (https->portGiven && https->port != 443) {
            host += ":" + std::to_string(https->port);
        }
        return "GET " + https->path +
               " HTTP/1.0\r\n"
               "Connection: close\r\n"
               "Pragma: no-cache\r\n"
               "Host: " +
               host + "\r\n\r\n";
    }
    // "Connection: close": a proxy asked for a persistent connection holds it
    // open after the reply, and only the close ends a fetch.
    return "GET " + timeUrl +
           " HTTP/1.0\r\n"
           "Connection: close\r\n"
           "Pragma: no-cache\r\n"
           "Host: " +
           kDefaultTimeHost + "\r\n\r\n";
}

bool IsNumericAddress(const std::string& text) {
    in6_addr v6{};
    in_addr v4{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

TimeRequest::TimeRequest(FetchState& state, ClientSocket& socket, FetchWindow& window,
                         ClockService& clock, std::function<int()> dialupState, const RunMode& mode,
                         ClockStepper* stepper)
    : state_(state),
      socket_(socket),
      window_(window),
      clock_(clock),
      dialupState_(std::move(dialupState)),
      mode_(mode),
      stepper_(stepper) {
    if (stepper_ == nullptr) {
        ownDirect_ = std::make_unique<DirectWay>(clock_);
        ownChain_ = std::make_unique<StepChain>(std::vector<ClockWay*>{ownDirect_.get()});
        stepper_ = ownChain_.get();
    }
}

LineSink LogOfCurrentRun(const std::shared_ptr<std::uint64_t>& counter, RunLog& log) {
    return [alive = std::weak_ptr<std::uint64_t>(counter), number = *counter,
            sink = &log](const std::string& line) {
        const auto current = alive.lock();
        if (current && *current == number) {
            sink->Append(line);
        }
    };
}

bool DialupGateOpen(FetchWindow& window, const std::function<int()>& dialupState,
                    const RunMode& mode) {
    if (window.LanType() != 0 || dialupState() == kDialupConnected) {
        return true;
    }
    if (mode.AutoState == 0) {
        window.Log().Append("ダイヤルアップ接続されていません");
    } else {
        window.EndedWithoutStep({NoStepReason::Kind::DialupDown, {}});
        window.CloseMainWindow();
    }
    return false;
}

LineSink TimeRequest::FetchLog() {
    return LogOfCurrentRun(fetchNumber_, window_.Log());
}

void TimeRequest::StartClick() {
    window_.Log().Clear();
    ++*fetchNumber_;
    ForgetLogin();

    if (!DialupGateOpen(window_, dialupState_, mode_)) {
        return;
    }
    readingDone_ = nullptr;
    Connect();
}

void TimeRequest::StartReading(std::function<void()> done) {
    readingDone_ = std::move(done);
    ForgetLogin();
    Connect();
}

void TimeRequest::ForgetLogin() {
    if (!socket_.Active()) {
        // A new fetch: its own one login, none carried over.
        loginTried_ = false;
        loginHeader_.Wipe();
        loginProblem_.clear();
        proxyHost_.clear();
        proxyPort_ = 0;
        tunnel_ = false;
    }
}

void TimeRequest::Connect() {
    // Before any setter, so that an unusable url changes nothing.
    const std::optional<HttpsUrl> https = ParseHttpsUrl(state_.TimeUrl);
    const std::optional<HttpsUrl> own = toUrlsServer_ && !https && !window_.ProxyUse()
                                            ? ParseHttpUrl(state_.TimeUrl)
                                            : std::nullopt;
    std::optional<TlsTarget> tls;
    if (https) {
        tls = TlsTarget{https->host, https->port, window_.ProxyUse()};
    }

    std::string connectTarget;
    if (window_.ProxyUse()) {
        const std::string server = window_.ServerText();
        if (IsNumericAddress(server)) {
            socket_.SetHost("");
            socket_.SetAddress(server);
        } else {
            socket_.SetHost(server);
            socket_.SetAddress("");
        }
        const std::string portText = window_.PortText();
        const std::int32_t port = StrToInt(portText);
        // A port that does not fit would silently lose its high bits.
        if (port < 1 || port > 65535) {
            throw Exception("'" + portText + "' はポート番号 (1～65535) ではありません");
        }
        socket_.SetPort(port);
        if (!socket_.Active()) {
            proxyHost_ = server;
            proxyPort_ = port;
            tunnel_ = https.has_value();
        }
        connectTarget = HostPortText(server, port);
    } else if (const std::optional<HttpsUrl>& origin = https ? https : own) {
        if (IsNumericAddress(origin->host)) {
            socket_.SetHost("");
            socket_.SetAddress(origin->host);
        } else {
            socket_.SetHost(origin->host);
            socket_.SetAddress("");
        }
        socket_.SetPort(origin->port);
        connectTarget = HostPortText(origin->host, origin->port);
    } else {
        socket_.SetHost(kDefaultTimeHost);
        socket_.SetPort(80);
        socket_.SetAddress("");
        connectTarget = HostPortText(kDefaultTimeHost, 80);
    }
    socket_.SetTls(tls);
    // The elapsed line of a fetch that ends before its request is sent (a
    // connection or TLS handshake that fails) counts from here, not from an
    // earlier fetch's request or the system's start; the request, once
    // sent, moves it on. Start on a connected socket changes nothing: that
    // fetch goes on, its request already counted.
    // A new fetch also starts with an empty reply, so that one whose
    // connection is never made reads nothing of the last one's.
    if (!socket_.Active()) {
        state_.RequestTick = clock_.TickCount();
        state_.EmptyReply();
        state_.EndedByWatchdog = false;
        connected_ = false;
        connectTarget_ = connectTarget;
        tlsTarget_ = https ? HostPortText(https->host, https->port) : "";
    }
    socket_.SetActive(true);
}

void TimeRequest::ClientSocket1Connect() {
    if (!readingDone_) {
        window_.Log().Append("接続しました [ " + socket_.RemoteAddress() + " ]");
    }
    std::string request = BuildTimeRequest(state_.TimeUrl, loginHeader_.Text());
    loginHeader_.Wipe();
    connected_ = true;
    state_.EmptyReply();
    state_.RequestTick = clock_.TickCount();
    state_.RequestMicros = clock_.LocalMicros();
    // One attempt; what the socket does not take is not resent.
    (void)socket_.SendBuf(request.data(), static_cast<int>(request.size()));
    WipeString(request);
}

bool TimeRequest::LogInToProxy() {
    const std::string tunnelReply = socket_.TunnelLoginReply();
    const std::string_view reply =
        !tunnelReply.empty()
            ? std::string_view(tunnelReply)
            : std::string_view(state_.ReplyBuffer.data(),
                               strnlen(state_.ReplyBuffer.data(), kReplyBufferSize - 1));
    const bool asks = !tunnelReply.empty() || (!proxyHost_.empty() && AsksForProxyLogin(reply));
    const std::string proxy = ProxyKey(proxyHost_, proxyPort_);
    if (loginTried_) {
        // The one login of this fetch has had its answer.
        loginTried_ = false;
        if (login_ != nullptr) {
            // Accepted only when the proxy itself answered the retry with
            // something else than a 407: a tunnel that opened (the
            // connection through it made), or a whole status line that is
            // not 407. A retry that got no answer (no
            // connection, a lost one, the watchdog, a CONNECT refused with
            // another status) says nothing of the login.
            LoginOutcome outcome = LoginOutcome::Unknown;
            if (asks) {
                outcome = LoginOutcome::Refused;
            } else if (tunnel_ ? connected_
                               : state_.ReceivedBytes > 0 &&
                                     reply.find('\n') != std::string_view::npos) {
                outcome = LoginOutcome::Accepted;
            }
            login_->Outcome(loginTicket_, outcome);
        }
        if (asks) {
            loginProblem_ = "プロキシ " + proxy + " がログイン (" + loginScheme_ + ") を拒みました";
        }
        return false;
    }
    if (!asks) {
        return false;
    }
    if (login_ == nullptr) {
        loginProblem_ = "プロキシ " + proxy + " がログインを求めています";
        return false;
    }
    LoginRequest request{proxyHost_, proxyPort_, OfferedSchemes(reply), mode_.AutoState == 0};
    LoginAnswer answer = login_->Answer(request);
    if (answer.authorization.Empty()) {
        loginProblem_ = answer.why;
        return false;
    }
    window_.Log().Append("プロキシにログインして、もう一度取得します (" + answer.scheme + ")");
    loginTried_ = true;
    loginScheme_ = answer.scheme;
    loginTicket_ = answer.ticket;
    // A 407 on HTTP/1.0 closes the connection: the login goes on a new one,
    // which starts as this fetch's first did.
    socket_.SetActive(false);
    state_.EmptyReply();
    state_.RequestTick = clock_.TickCount();
    connected_ = false;
    if (tunnel_) {
        socket_.SetTunnelAuthorization(answer.authorization.Text());
    } else {
        loginHeader_ = std::move(answer.authorization);
    }
    socket_.SetActive(true);
    return true;
}

void TimeRequest::ClientSocket1Read() {
    auto& buffer = state_.ReplyBuffer;
    const std::size_t length = strnlen(buffer.data(), buffer.size() - 1);
    // With room for a whole chunk and its NUL, the read goes straight into
    // the reply; else into a chunk of its own (never read beyond what the
    // socket wrote and the NUL after it).
    const bool direct = length + kReceiveChunk < buffer.size();
    std::array<char, kReceiveChunk + 1> spare;  // written by the read before any use
    char* const chunk = direct ? buffer.data() + length : spare.data();
    const int count = socket_.ReceiveBuf(chunk, kReceiveChunk);
    if (count <= 0) {
        return;
    }
    chunk[static_cast<std::size_t>(count)] = '\0';
    const auto received = static_cast<std::size_t>(count);
    state_.ReceivedBytes =
        state_.ReceivedBytes > SIZE_MAX - received ? SIZE_MAX : state_.ReceivedBytes + received;
    // A chunk that does not fit is dropped whole; a later, smaller one that
    // fits is still appended. The text keeps its terminating NUL in the buffer.
    // Either drop is recorded, so that nothing is read across it.
    if (!direct && length + received >= buffer.size()) {
        state_.Drops.NoteDrop(true);
    } else {
        const std::size_t text = std::strlen(chunk);
        if (text > 0) {
            state_.Drops.NoteAppend(length);
        }
        if (!direct) {
            std::memcpy(buffer.data() + length, chunk, text + 1);
        }
        if (text < received) {
            state_.Drops.NoteDrop(false);  // the bytes after a NUL
        }
        // Only bytes that went in are recorded, so a dropped chunk (or one
        // that starts with NUL) leaves no arrival for bytes it never added.
        const Arrival now = ReadLocalClocks(clock_);
        state_.Arrivals.Record(length, length + text, now.tick, now.localSeconds, now.TimeOfDay(),
                               now.fractionMicros);
    }
}

void TimeRequest::ClientSocket1Disconnect() {
    if (readingDone_) {
        // A reading logs in to its proxy as a fetch does, on a new
        // connection; that reading then ends with the reply to the login.
        loginProblem_.clear();
        if (LogInToProxy()) {
            return;
        }
        if (!loginProblem_.empty()) {
            window_.Log().Append(loginProblem_);
        }
        state_.ReplyMayBeCut = socket_.ReplyMayBeCut();
        // A copy: the measurement may start this fetch's next reading from it.
        const std::function<void()> done = readingDone_;
        done();
        return;
    }
    window_.Log().Append("切断されました [ " + socket_.RemoteAddress() + " ]");
    loginProblem_.clear();
    if (LogInToProxy()) {
        return;
    }
    if (!loginProblem_.empty()) {
        window_.Log().Append(loginProblem_);
    }
    const bool unattended = mode_.AutoState != 0;
    // Taken before AdjustClock cuts the reply in place.
    const std::string statusLine =
        unattended ? StatusLineOf({state_.ReplyBuffer.data(), kReplyBufferSize - 1}) : "";
    const std::string failure = socket_.DisconnectReason();
    state_.ReplyMayBeCut = socket_.ReplyMayBeCut();
    const bool nothingCame = state_.ReceivedBytes == 0;
    const TimeReading reading = AdjustClock(state_, window_.AdjustText(), clock_, window_.Log(),
                                            *stepper_, unattended, FetchLog());
    // A connection made and ended by the watchdog with not one byte: the
    // server never answered the request.
    std::string unanswered;
    if (nothingCame && state_.EndedByWatchdog && connected_) {
        unanswered = UnansweredLine("要求に", watchdogSeconds_,
                                    tlsTarget_.empty() ? connectTarget_ : tlsTarget_);
        window_.Log().Append(unanswered);
    }
    if (unattended) {
        if (const auto why = WhyNoStep(reading, nothingCame, failure, unanswered)) {
            NoStepReason reason = *why;
            if (reason.kind != NoStepReason::Kind::NoReply &&
                reason.kind != NoStepReason::Kind::Unanswered) {
                reason.statusLine = statusLine;
            }
            window_.EndedWithoutStep(reason);
        }
        window_.Log().Append(kEndOfRunLine);
        window_.ProcessMessagesUntilDrawn();
        clock_.SleepMs(kExitDelayMs);
        window_.CloseMainWindow();
    }
    if (!loginProblem_.empty()) {
        // For the user through the error report too (on standard error in
        // unattended use); a refused CONNECT says first what was refused.
        throw Exception(socket_.TunnelLoginReply().empty() || failure.empty()
                            ? loginProblem_
                            : failure + "。" + loginProblem_);
    }
}

std::optional<NoStepReason> TimeRequest::WhyNoStep(TimeReading reading, bool nothingCame,
                                                   const std::string& failure,
                                                   const std::string& unanswered) const {
    using Kind = NoStepReason::Kind;
    if (!unanswered.empty()) {
        return NoStepReason{Kind::Unanswered, {}, unanswered};
    }
    if (nothingCame) {
        NoStepReason reason{Kind::NoReply, {}, failure};
        if (failure.empty() && connected_) {
            reason.detail = "接続先が何も送らずに切断しました [ " + connectTarget_ + " ]";
        }
        return reason;
    }
    switch (reading) {
        case TimeReading::NotFound:
        case TimeReading::NoDate: {
            NoStepReason reason{reading == TimeReading::NoDate ? Kind::NoDate : Kind::NoTime};
            reason.stillComing = state_.EndedByWatchdog;
            reason.tooLong = state_.Drops.TooLong();
            return reason;
        }
        case TimeReading::ProxyLogin:
            return NoStepReason{Kind::ProxyLogin};
        case TimeReading::ProxyFailed:
            return NoStepReason{Kind::ProxyFailed};
        default:
            // A time was read, or the log's own line says what became of it.
            return std::nullopt;
    }
}

void TimeRequest::WatchdogExpired(int seconds) {
    watchdogSeconds_ = seconds;
    if (socket_.Active()) {
        state_.EndedByWatchdog = true;
        socket_.SetActive(false);  // the disconnect handler runs inside
        return;
    }
    std::string line;
    switch (socket_.WaitingFor()) {
        case ClientSocket::Waiting::Nothing:
            return;
        case ClientSocket::Waiting::Lookup:
            line = "名前解決が " + IntToStr(seconds) + " 秒以内に終わりませんでした [ " +
                   connectTarget_ + " ]";
            break;
        case ClientSocket::Waiting::Connect:
            line = UnansweredLine("接続に", seconds, connectTarget_);
            break;
        case ClientSocket::Waiting::Tunnel:
            line = UnansweredLine("CONNECT " + tlsTarget_ + " に", seconds, connectTarget_);
            break;
        case ClientSocket::Waiting::Handshake:
            line = UnansweredLine("TLS ハンドシェイクに", seconds, tlsTarget_);
            break;
    }
    socket_.SetActive(false);  // abandons the attempt, without events
    window_.Log().Append(line);
    if (mode_.AutoState != 0) {
        window_.EndedWithoutStep({NoStepReason::Kind::Unanswered, {}, line});
    }
}

}  // namespace adjust
