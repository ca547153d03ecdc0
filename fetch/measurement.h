// A measurement: several readings from each of several servers, read at the
// same time, their agreement, and the step it allows. Each reading is one
// fetch (TimeRequest::StartReading) on a socket of the server's own, sent at
// the instant that halves what the server's readings so far allow
// (measure/offsetinterval.h); agreement and the step are measure/agreement.h.
// The decision then follows the rules of every fetch: the correction is
// added, the 2 s and 60 s rules read the offset rounded to whole seconds, and
// the step is the exact offset, one relative change.
#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "clock/clockway.h"
#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "measure/offsetinterval.h"
#include "net/clientsocket.h"

namespace adjust {

// Lines of the measurement's log.
inline constexpr const char* kNoMajorityLine = "過半数のサーバーが一致しないので自動調整しません";

// "サーバー 1 (url) のずれ +10337 ミリ秒 (±4 ミリ秒、8 回の読み取り)": the
// centre of the server's interval and half its width, both in milliseconds
// (the half-width rounded up).
std::string ServerOffsetLine(std::size_t number, const std::string& url,
                             const OffsetInterval& interval, int readings);

// The server's second shown by the reply in `state` and the local instants
// of the request and of the time's arrival; nothing when the reply holds no
// usable time (or may have been cut short before it was whole). `state`'s
// reply is cut in place.
std::optional<Reading> ReadingOf(FetchState& state, ClockService& clock);

// Which server a url reads, for telling two urls of one server apart from
// two servers: the host in lower case and the port of an http or https url
// ("a.test:80"); any other url (or one that cannot be used) stands for itself.
std::string ServerOfUrl(const std::string& url);

class Measurement {
public:
    using SocketMaker = std::function<std::unique_ptr<ClientSocket>()>;

    // No reading starts later than this after the start, and one that has
    // not ended this long after the start is ended: the measurement is over
    // inside the unattended watchdog (10 s), with room for the step. Eight
    // readings on a quick path wait at most a second each for their instant,
    // so they all fit.
    static constexpr std::int64_t kLastSendMicros = 7'800'000;
    static constexpr std::int64_t kDeadlineMicros = 8'500'000;

    // `base` gives the keyword and the source; `urls` the servers, the first
    // being the url setting; `samples` the readings per server, at most.
    // With several urls, a plain http url read without a proxy goes to the
    // server it names (TimeRequest::ConnectToUrlsServer), and a url of a
    // server that an earlier url names already is not read: one server
    // counted twice would make a majority of itself.
    Measurement(FetchWindow& window, ClockService& clock, std::function<int()> dialupState,
                const RunMode& mode, ClockStepper& stepper, const SocketMaker& makeSocket,
                const FetchState& base, std::vector<std::string> urls, int samples);
    ~Measurement();
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    // Clears the log and, past the dial-up gate, starts the first reading of
    // every server; a measurement still running is abandoned. Throws what
    // TimeRequest::StartClick throws, before anything is connected.
    void StartClick();
    bool Running() const { return running_; }
    // How each server's readings log in to a proxy that answers 407, as one
    // fetch does (TimeRequest::SetProxyLogin), inside one run of the login
    // (ProxyLogin::BeginRun) from the start to the end. Must outlive the
    // measurement.
    void SetProxyLogin(ProxyLogin* login);

private:
    struct Server;
    void Send(Server& server);
    void ReadingDone(Server& server);
    // A reading whose connection failed with no disconnect event (refused,
    // unreachable): the server has nothing more to give in this run.
    void ReadingFailed(Server& server);
    void Schedule(Server& server);
    void Expire();
    void FinishIfDone();
    void Finish();
    void Abandon();
    void EndLoginRun();
    LineSink FetchLog();

    FetchWindow& window_;
    ClockService& clock_;
    std::function<int()> dialupState_;
    const RunMode& mode_;
    ClockStepper& stepper_;
    int samples_;
    ProxyLogin* login_ = nullptr;
    std::vector<std::unique_ptr<Server>> servers_;
    // The urls left out as another url's server: the log names each.
    struct Repeat {
        std::size_t number;  // from 1, as the log names it
        std::string url;
        std::size_t sameAs;  // the number of the url read for it
    };
    std::vector<Repeat> repeats_;
    bool running_ = false;
    std::int64_t started_ = 0;       // local micros at the start
    std::uint32_t startedTick_ = 0;  // the tick count then
    QTimer deadline_;
    QTimer finishLater_;  // an end heard of inside a socket's failure
    std::shared_ptr<std::uint64_t> runNumber_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace adjust
