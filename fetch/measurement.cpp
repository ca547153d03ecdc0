#include "fetch/measurement.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "fetch/adjustclock.h"
#include "fetch/dateclock.h"
#include "measure/agreement.h"
#include "net/proxyreply.h"
#include "platform/ascii.h"
#include "platform/convert.h"
#include "platform/errorreport.h"
#include "platform/exception.h"

namespace adjust {

namespace {

constexpr std::int64_t kMicrosPerMilli = 1000;
// A timer fires up to a millisecond late: it is set this much early, and the
// rest is waited out here, so that a request leaves at its instant.
constexpr std::int64_t kTimerLeadMicros = 1500;

// The decimal value of the digits at the start of `text`; nothing without one.
std::optional<int> LeadingNumber(std::string_view text) {
    int value = 0;
    std::size_t i = 0;
    for (; i < text.size() && i < 4 && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    if (i == 0) {
        return std::nullopt;
    }
    return value;
}

// HH:MM:SS at `colon` - 2 in `text`, as seconds of the day; nothing unless it
// is a time of day.
std::optional<std::int64_t> TimeOfDayAt(std::string_view text, std::size_t colon) {
    if (colon < 2 || colon + 6 > text.size() || text[colon + 3] != ':') {
        return std::nullopt;
    }
    const auto h = LeadingNumber(text.substr(colon - 2, 2));
    const auto m = LeadingNumber(text.substr(colon + 1, 2));
    const auto s = LeadingNumber(text.substr(colon + 4, 2));
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) {
        return std::nullopt;
    }
    return std::int64_t{*h} * 3600 + std::int64_t{*m} * 60 + *s;
}

std::string SignedMillis(std::int64_t micros) {
    // Rounded to the nearest millisecond, halves away from zero.
    const std::int64_t millis = micros >= 0 ? (micros + 500) / 1000 : -((-micros + 500) / 1000);
    return (millis > 0 ? "+" : "") + std::to_string(millis);
}

std::string ServerName(std::size_t number, const std::string& url) {
    return "サーバー " + std::to_string(number) + " (" + url + ")";
}

}  // namespace

std::string ServerOffsetLine(std::size_t number, const std::string& url,
                             const OffsetInterval& interval, int readings) {
    const std::int64_t half = interval.Width() / 2 + interval.Width() % 2;
    return ServerName(number, url) + " のずれ " + SignedMillis(interval.Centre()) + " ミリ秒 (±" +
           std::to_string((half + kMicrosPerMilli - 1) / kMicrosPerMilli) + " ミリ秒、" +
           std::to_string(readings) + " 回の読み取り)";
}

std::optional<Reading> ReadingOf(FetchState& state, ClockService& clock) {
    auto& buffer = state.ReplyBuffer;
    const std::string_view reply(buffer.data(), strnlen(buffer.data(), buffer.size() - 1));
    std::optional<Reading> reading;
    // The proxy's own reply (a login it asks for, a forward that failed)
    // bears its clock, never the server's.
    if (ProxysOwnReply(reply) != ProxysOwn::No) {
        return std::nullopt;
    }
    if (state.Source == TimeSource::Date) {
        // As a single fetch reads it (DateGap).
        const ServerDate date = ReadServerDate(state, clock);
        if (date.kind != DateReading::Kind::Found) {
            return std::nullopt;
        }
        reading = Reading{state.RequestMicros, date.seconds,
                          date.at.localSeconds * kMicrosPerSecond + date.at.fractionMicros};
    } else {
        std::string_view keyword = state.TimeKeyword;
        keyword = keyword.substr(0, keyword.find('\0'));
        const std::size_t k = reply.find(keyword);
        if (k == std::string_view::npos) {
            return std::nullopt;
        }
        // As a single fetch reads it: the first colon within the 40 bytes
        // from the keyword's start.
        const std::string_view window = reply.substr(0, std::min(reply.size(), k + 40));
        const std::size_t c = window.find(':', k);
        if (c == std::string_view::npos || (state.ReplyMayBeCut && reply.size() <= c + 6) ||
            state.Drops.Spans(std::min(k, c >= 2 ? c - 2 : 0),
                              std::max(c + 6, k + keyword.size()))) {
            return std::nullopt;
        }
        const auto server = TimeOfDayAt(window, c);
        if (!server) {
            return std::nullopt;
        }
        const Arrival at = TimeArrival(state, clock, c - 2, c + 6);
        const auto local = TimeOfDayAt(at.TimeOfDay(), 2);
        if (!local) {
            return std::nullopt;
        }
        // The server's day is the local one, or the next or the one before
        // across midnight: the nearer reading of its time of day.
        std::int64_t gap = *server - *local;
        if (gap < -43200) {
            gap += 86400;
        } else if (gap >= 43200) {
            gap -= 86400;
        }
        reading = Reading{state.RequestMicros, at.localSeconds + gap,
                          at.localSeconds * kMicrosPerSecond + at.fractionMicros};
    }
    buffer[0] = '\0';
    return reading;
}

std::string ServerOfUrl(const std::string& url) {
    std::optional<HttpsUrl> parts;
    try {
        parts = ParseHttpsUrl(url);
        if (!parts) {
            parts = ParseHttpUrl(url);
        }
    } catch (const Exception&) {
        // Its reading fails with the parser's text; here it is just itself.
    }
    if (!parts) {
        return url;
    }
    std::string host = parts->host;
    for (char& c : host) {
        c = AsciiLower(c);
    }
    return host + ":" + std::to_string(parts->port);
}

struct Measurement::Server {
    std::size_t number = 0;  // from 1, as the log names it
    std::string url;
    FetchState state;
    std::unique_ptr<ClientSocket> socket;
    std::unique_ptr<TimeRequest> request;
    QTimer sendTimer;
    std::optional<OffsetInterval> interval;
    int readings = 0;  // readings whose time counted
    int sent = 0;      // readings started
    bool inFlight = false;
    bool done = false;
    bool inconsistent = false;
    std::int64_t startedAt = 0;           // when the reading in flight was started
    std::int64_t sendAt = 0;              // when its request was to leave
    std::int64_t connectLead = 0;         // from the start of a reading to its request
    std::int64_t oneWay = 0;              // half the quickest round trip
    std::int64_t longestTrip = 0;         // the longest round trip of a reading that counted
    std::string statusLine;               // the first line of a reply that held no time
    std::string failure;                  // why a reading's connection failed
    ProxysOwn proxysOwn = ProxysOwn::No;  // that reply was the proxy's own
};

Measurement::Measurement(FetchWindow& window, ClockService& clock, std::function<int()> dialupState,
                         const RunMode& mode, ClockStepper& stepper, const SocketMaker& makeSocket,
                         const FetchState& base, std::vector<std::string> urls, int samples)
    : window_(window),
      clock_(clock),
      dialupState_(std::move(dialupState)),
      mode_(mode),
      stepper_(stepper),
      samples_(std::clamp(samples, 1, 8)) {
    const bool several = urls.size() > 1;
    std::vector<std::pair<std::string, std::size_t>> seen;  // server, number
    for (std::size_t i = 0; i < urls.size(); ++i) {
        std::string& url = urls[i];
        const std::string which = ServerOfUrl(url);
        const auto earlier = std::find_if(seen.begin(), seen.end(),
                                          [&which](const auto& s) { return s.first == which; });
        if (earlier != seen.end()) {
            repeats_.push_back({i + 1, std::move(url), earlier->second});
            continue;
        }
        seen.emplace_back(which, i + 1);
        auto server = std::make_unique<Server>();
        server->number = i + 1;
        server->url = std::move(url);
        server->state.TimeUrl = server->url;
        server->state.TimeKeyword = base.TimeKeyword;
        server->state.Source = base.Source;
        server->socket = makeSocket();
        server->request = std::make_unique<TimeRequest>(server->state, *server->socket, window_,
                                                        clock_, dialupState_, mode_, &stepper_);
        server->request->ConnectToUrlsServer(several);
        Server* raw = server.get();
        server->socket->OnConnect = [raw] { raw->request->ClientSocket1Connect(); };
        server->socket->OnRead = [raw] { raw->request->ClientSocket1Read(); };
        server->socket->OnDisconnect = [raw] { raw->request->ClientSocket1Disconnect(); };
        server->socket->OnFailure = [this, raw] { ReadingFailed(*raw); };
        server->sendTimer.setSingleShot(true);
        server->sendTimer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&server->sendTimer, &QTimer::timeout,
                         [this, raw] { GuardEvent([this, raw] { Send(*raw); }); });
        servers_.push_back(std::move(server));
    }
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline_, &QTimer::timeout, [this] { GuardEvent([this] { Expire(); }); });
    finishLater_.setSingleShot(true);
    finishLater_.setInterval(0);
    QObject::connect(&finishLater_, &QTimer::timeout,
                     [this] { GuardEvent([this] { FinishIfDone(); }); });
}

Measurement::~Measurement() {
    running_ = false;
    for (auto& server : servers_) {
        server->socket->OnConnect = nullptr;
        server->socket->OnRead = nullptr;
        server->socket->OnDisconnect = nullptr;
        server->socket->OnFailure = nullptr;
    }
    EndLoginRun();
}

void Measurement::EndLoginRun() {
    if (login_ != nullptr) {
        login_->EndRun();
    }
}

void Measurement::SetProxyLogin(ProxyLogin* login) {
    login_ = login;
    for (auto& server : servers_) {
        server->request->SetProxyLogin(login);
    }
}

LineSink Measurement::FetchLog() {
    return LogOfCurrentRun(runNumber_, window_.Log());
}

void Measurement::Abandon() {
    running_ = false;
    deadline_.stop();
    finishLater_.stop();
    for (auto& server : servers_) {
        server->sendTimer.stop();
        if (server->inFlight) {
            server->inFlight = false;
            server->socket->SetActive(false);
        }
    }
    EndLoginRun();
}

void Measurement::StartClick() {
    Abandon();
    window_.Log().Clear();
    ++*runNumber_;
    if (!DialupGateOpen(window_, dialupState_, mode_)) {
        return;
    }
    if (login_ != nullptr) {
        // One login a run: the readings' 407s after the proxy took one are
        // answered from it, no source asked again.
        login_->BeginRun();
    }
    for (const Repeat& repeat : repeats_) {
        window_.Log().Append(ServerName(repeat.number, repeat.url) + " はサーバー " +
                             std::to_string(repeat.sameAs) + " と同じサーバーなので読みません");
    }
    started_ = clock_.LocalMicros();
    startedTick_ = clock_.TickCount();
    for (auto& server : servers_) {
        server->interval.reset();
        server->readings = 0;
        server->sent = 0;
        server->inFlight = false;
        server->done = false;
        server->inconsistent = false;
        server->connectLead = 0;
        server->oneWay = 0;
        server->longestTrip = 0;
        server->statusLine.clear();
        server->failure.clear();
        server->proxysOwn = ProxysOwn::No;
    }
    running_ = true;
    deadline_.start(static_cast<int>(kDeadlineMicros / kMicrosPerMilli));
    // The first reading of each server goes at once: nothing is known yet.
    for (auto& server : servers_) {
        server->sendAt = started_;
        Send(*server);
        if (!running_) {
            return;
        }
    }
}

void Measurement::Send(Server& server) {
    if (!running_ || server.done || server.inFlight) {
        return;
    }
    // The timer fired early on purpose; the rest, at most a few
    // milliseconds, is waited out here, bounded by the steady clock too.
    const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (clock_.LocalMicros() + server.connectLead < server.sendAt &&
           std::chrono::steady_clock::now() < spinEnd) {
    }
    server.inFlight = true;
    ++server.sent;
    server.startedAt = clock_.LocalMicros();
    server.state.RequestMicros = server.startedAt;
    try {
        server.request->StartReading([this, &server] { ReadingDone(server); });
    } catch (...) {
        // A url or proxy that cannot be used fails every server alike: the
        // measurement ends here, and the error reaches the report.
        Abandon();
        throw;
    }
}

void Measurement::ReadingDone(Server& server) {
    if (!running_ || !server.inFlight) {
        return;
    }
    server.inFlight = false;
    // Taken before ReadingOf empties the reply: what came instead of a time.
    const std::string_view reply(server.state.ReplyBuffer.data(),
                                 strnlen(server.state.ReplyBuffer.data(), kReplyBufferSize - 1));
    const std::string statusLine = StatusLineOf(reply);
    const ProxysOwn proxysOwn = ProxysOwnReply(reply);
    const std::optional<Reading> reading = ReadingOf(server.state, clock_);
    const std::optional<OffsetInterval> interval =
        reading ? ReadingInterval(*reading) : std::nullopt;
    if (!interval) {
        // No time in the reply: this server has nothing more to give now.
        server.done = true;
        server.statusLine = statusLine;
        server.proxysOwn = proxysOwn;
    } else {
        ++server.readings;
        const std::int64_t trip = reading->arrived - reading->sent;
        server.longestTrip = std::max(server.longestTrip, trip);
        // The quickest round trip so far is the path's own; a slower one
        // waited somewhere (a busy server, a scheduler) and says little
        // about the next.
        server.oneWay = server.readings == 1 ? trip / 2 : std::min(server.oneWay, trip / 2);
        server.connectLead =
            std::max<std::int64_t>(server.state.RequestMicros - server.startedAt, 0);
        server.interval = server.interval ? Intersect(*server.interval, *interval) : interval;
        if (!server.interval) {
            server.inconsistent = true;
            server.done = true;
        } else if (server.done || server.sent >= samples_) {
            server.done = true;
        } else {
            Schedule(server);
        }
    }
    FinishIfDone();
}

void Measurement::ReadingFailed(Server& server) {
    if (!running_ || !server.inFlight) {
        return;
    }
    server.inFlight = false;
    server.done = true;
    server.failure = server.socket->DisconnectReason();
    server.socket->SetActive(false);
    // The error goes on to the report first, as a fetch's does; the end of
    // the measurement comes after it.
    finishLater_.start();
}

void Measurement::Schedule(Server& server) {
    const std::int64_t now = clock_.LocalMicros();
    // A little room after now, so that the next request is never late.
    const auto send =
        NextSendInstant(*server.interval, now + server.connectLead + 2000, server.oneWay);
    if (!send || *send - started_ > kLastSendMicros) {
        server.done = true;
        return;
    }
    server.sendAt = *send;
    const std::int64_t wait =
        std::max<std::int64_t>(*send - server.connectLead - kTimerLeadMicros - now, 0);
    server.sendTimer.start(static_cast<int>(wait / kMicrosPerMilli));
}

void Measurement::Expire() {
    if (!running_) {
        return;
    }
    for (auto& server : servers_) {
        server->sendTimer.stop();
        server->done = true;
        if (server->inFlight) {
            // Its disconnect, if it was connected, still reads what came.
            server->socket->SetActive(false);
            server->inFlight = false;
        }
    }
    FinishIfDone();
}

void Measurement::FinishIfDone() {
    if (!running_) {
        return;
    }
    for (const auto& server : servers_) {
        if (!server->done || server->inFlight) {
            return;
        }
    }
    running_ = false;
    deadline_.stop();
    EndLoginRun();
    Finish();
}

void Measurement::Finish() {
    RunLog& log = window_.Log();
    const bool unattended = mode_.AutoState != 0;
    log.Append("取得に " + IntToStr(clock_.TickCount() - startedTick_) + " ミリ秒かかりました");
    std::vector<std::optional<OffsetInterval>> intervals;
    bool anyTime = false;
    for (const auto& server : servers_) {
        if (server->inconsistent) {
            log.Append(ServerName(server->number, server->url) +
                       " の読み取りが互いに食い違うので使いません");
            intervals.emplace_back();
        } else if (!server->interval) {
            std::string line =
                ServerName(server->number, server->url) + " から時刻を読めませんでした";
            if (server->proxysOwn == ProxysOwn::LoginRequired) {
                line += ": プロキシがログインを求めています";
            } else if (server->proxysOwn == ProxysOwn::ForwardFailed) {
                line += ": プロキシが転送に失敗しました";
            } else if (!server->failure.empty()) {
                line += ": " + server->failure;
            }
            log.Append(line);
            intervals.emplace_back();
        } else {
            anyTime = true;
            log.Append(
                ServerOffsetLine(server->number, server->url, *server->interval, server->readings));
            intervals.push_back(server->interval);
        }
    }
    const Agreement agreement = FindAgreement(intervals);
    bool slow = false;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        if (agreement.agreed && !agreement.truechimer[i] && intervals[i]) {
            log.Append(ServerName(servers_[i]->number, servers_[i]->url) +
                       " は他のサーバーと合わないので使いません");
        }
        if (agreement.truechimer[i] && servers_[i]->longestTrip > kSlowRoundTrip) {
            slow = true;
        }
    }
    bool decided = false;
    if (!anyTime) {
        if (unattended) {
            const Server& first = *servers_.front();
            NoStepReason reason{first.state.Source == TimeSource::Date ? NoStepReason::Kind::NoDate
                                                                       : NoStepReason::Kind::NoTime,
                                first.statusLine};
            if (first.proxysOwn != ProxysOwn::No) {
                reason.kind = first.proxysOwn == ProxysOwn::LoginRequired
                                  ? NoStepReason::Kind::ProxyLogin
                                  : NoStepReason::Kind::ProxyFailed;
            } else if (!first.failure.empty()) {
                reason = {NoStepReason::Kind::NoReply, {}, first.failure};
            }
            window_.EndedWithoutStep(reason);
        }
    } else if (!agreement.agreed) {
        log.Append(kNoMajorityLine);
        if (unattended) {
            window_.EndedWithoutStep({NoStepReason::Kind::NoAgreement, {}});
        }
    } else {
        decided = true;
    }
    if (decided) {
        const std::int64_t offset = ChooseStep(*agreement.agreed, slow);
        const std::int64_t correction = StrToInt(window_.AdjustText());
        std::int64_t step = 0;
        const bool fits = !__builtin_add_overflow(offset, correction * kMicrosPerSecond, &step);
        // Past the 64-bit range is past any rule: the gap saturates there.
        const std::int64_t gap =
            RoundToSeconds(fits ? step
                                : (offset > 0 ? std::numeric_limits<std::int64_t>::max()
                                              : std::numeric_limits<std::int64_t>::min()));
        if (gap != 0) {
            log.Append(IntToStr(gap) + " 秒のずれがあります");
        }
        if (gap > kMaxStepSeconds || gap < -kMaxStepSeconds) {
            log.Append("１分以上違うので自動調整しません");
        } else if (gap < kMinStepSeconds && gap > -kMinStepSeconds) {
            log.Append("２秒以内の誤差なので自動調整しません");
        } else {
            stepper_.StepBy({step, unattended}, FetchLog());
        }
    }
    if (unattended) {
        log.Append(kEndOfRunLine);
        window_.ProcessMessagesUntilDrawn();
        clock_.SleepMs(5000);
        window_.CloseMainWindow();
    }
}

}  // namespace adjust
