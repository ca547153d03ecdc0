#include "fetch/adjustclock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "fetch/dateclock.h"
#include "net/proxyreply.h"
#include "platform/convert.h"

namespace adjust {

namespace {

bool IsCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a number the way atol does: leading white space, one optional sign,
// decimal digits up to the first non-digit, 0 when no digit comes first. The
// texts read here are at most a few bytes long; the accumulation is capped all
// the same, so no input can overflow.
long long AtolLike(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsCSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min(value * 10 + (text[i] - '0'), 1'000'000'000'000LL);
    }
    return negative ? -value : value;
}

// The reply text, cut in place. The text ends at its first NUL byte; EndAt
// shortens it for good, SplitAt only separates fields inside it. Positions past
// the end of the text are the end of the text, so nothing outside the buffer,
// and nothing past a cut end, is ever read or written.
class CutText {
public:
    explicit CutText(std::array<char, kReplyBufferSize>& buffer)
        : buffer_(buffer), end_(strnlen(buffer.data(), buffer.size() - 1)) {
        buffer_[end_] = '\0';  // restores the invariant if it was ever broken
    }

    std::string_view View() const { return {buffer_.data(), end_}; }

    void EndAt(std::size_t pos) {
        if (pos < end_) {
            buffer_[pos] = '\0';
            end_ = pos;
        }
    }

    void SplitAt(std::size_t pos) {
        if (pos < end_) {
            buffer_[pos] = '\0';
        }
    }

    // The NUL-terminated text starting at `pos`, as a C reader would see it.
    std::string_view From(std::size_t pos) const {
        if (pos >= end_) {
            return {};
        }
        const char* start = buffer_.data() + pos;
        return {start, strnlen(start, end_ - pos)};
    }

private:
    std::array<char, kReplyBufferSize>& buffer_;
    std::size_t end_;
};

// The bytes from `from` up to `to` of a short text, clamped to its end.
std::string_view Field(std::string_view text, std::size_t from, std::size_t to) {
    if (from >= text.size()) {
        return {};
    }
    return text.substr(from, std::min(to, text.size()) - from);
}

bool IsTimeOfDay(long long h, long long m, long long s) {
    return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 59;
}

constexpr std::int64_t kMicrosPerSecond = 1000000;
// Up to this long from the request to the time's arrival, the arrival alone
// decides, as it always did.
constexpr std::uint32_t kOneEndMs = 1000;

bool LeadsToStep(std::int64_t gap) {
    return (gap >= kMinStepSeconds && gap <= kMaxStepSeconds) ||
           (gap <= -kMinStepSeconds && gap >= -kMaxStepSeconds);
}

// The gap line and the decision, whatever the server's time was read from.
// `gap` is measured against `at`, the local clocks when the time arrived.
// The magnitude is taken without negating, so that no gap overflows.
void DecideOnGap(std::int64_t gap, const Arrival& at, std::uint32_t requestTick, RunLog& log,
                 ClockStepper& stepper, bool unattended, LineSink report) {
    if (gap != 0) {
        log.Append(IntToStr(gap) + " 秒のずれがあります");
    }
    if (gap > kMaxStepSeconds || gap < -kMaxStepSeconds) {
        log.Append("１分以上違うので自動調整しません");
        return;
    }
    if (!LeadsToStep(gap)) {
        log.Append(kWithinTwoSecondsLine);
        return;
    }
    std::int64_t chosen = gap;
    std::int64_t fraction = at.fractionMicros;
    // Unsigned subtraction: the time modulo 2^32, right across a wrap of the
    // tick counter.
    const std::uint32_t took = at.tick - requestTick;
    if (took > kOneEndMs) {
        // The local instant of the request, in seconds and a fraction, as
        // counted back from the arrival.
        const std::int64_t back = at.fractionMicros - static_cast<std::int64_t>(took) * 1000;
        const std::int64_t secondsBack =
            back / kMicrosPerSecond - (back % kMicrosPerSecond < 0 ? 1 : 0);
        const std::int64_t atRequest = gap - secondsBack;
        if (!LeadsToStep(atRequest) || (atRequest > 0) != (gap > 0)) {
            log.Append(TooLateLine(took));
            return;
        }
        // The request's gap is the larger; behind, it is the smaller step.
        if (gap < 0) {
            chosen = atRequest;
            fraction = back - secondsBack * kMicrosPerSecond;
        }
    }
    stepper.StepBy({chosen * kMicrosPerSecond + kMicrosPerSecond / 2 - fraction, unattended},
                   std::move(report));
}

}  // namespace

std::string TooLateLine(std::uint32_t elapsedMs) {
    return "応答に " + IntToStr(elapsedMs / 1000) +
           " 秒かかり、ずれを確かめられないので自動調整しません";
}

TimeReading AdjustClock(FetchState& state, std::string_view correctionText, ClockService& clock,
                        RunLog& log, ClockStepper& stepper, bool unattended, LineSink report) {
    // Unsigned subtraction is the elapsed time modulo 2^32, right across a wrap
    // of the tick counter.
    const std::uint32_t elapsed = clock.TickCount() - state.RequestTick;
    log.Append("取得に " + IntToStr(elapsed) + " ミリ秒かかりました");

    {
        const std::string_view reply(state.ReplyBuffer.data(),
                                     strnlen(state.ReplyBuffer.data(), kReplyBufferSize - 1));
        const ProxysOwn own = ProxysOwnReply(reply);
        if (own != ProxysOwn::No) {
            // Emptied, as a Date reading empties it: never read again.
            state.ReplyBuffer[0] = '\0';
            const bool login = own == ProxysOwn::LoginRequired;
            log.Append(login ? kProxyLoginLine : kProxyFailedLine);
            return login ? TimeReading::ProxyLogin : TimeReading::ProxyFailed;
        }
    }

    if (state.Source == TimeSource::Date) {
        const DateReading date = DateGap(state, correctionText, clock, log);
        switch (date.kind) {
            case DateReading::Kind::CutOff:
                log.Append(kReplyCutLine);
                return TimeReading::MayBeCut;
            case DateReading::Kind::Stitched:
                log.Append(kStitchedLine);
                return TimeReading::Stitched;
            case DateReading::Kind::Found:
                DecideOnGap(date.gap, date.at, state.RequestTick, log, stepper, unattended,
                            std::move(report));
                return TimeReading::Read;
            case DateReading::Kind::None:
                break;
        }
        return TimeReading::NoDate;
    }

    CutText text(state.ReplyBuffer);
    const std::size_t replyLength = text.View().size();
    std::string_view keyword = state.TimeKeyword;
    keyword = keyword.substr(0, keyword.find('\0'));
    const std::size_t k = text.View().find(keyword);
    if (k == std::string_view::npos) {
        return TimeReading::NotFound;
    }
    // Only the 40 bytes from the keyword's start, the keyword included, count.
    text.EndAt(k + 40);
    const std::size_t c = text.View().find(':', k);
    if (c == std::string_view::npos) {
        return TimeReading::NotFound;
    }
    // From the keyword (or the hours before the colon, if they come first)
    // to the time's end, the text read must be as the server sent it.
    if (state.Drops.Spans(std::min(k, c >= 2 ? c - 2 : 0), std::max(c + 6, k + keyword.size()))) {
        log.Append(kStitchedLine);
        return TimeReading::Stitched;
    }
    // A reply that may have been cut short must run on past the time's eight
    // bytes: one that ends inside them may be a cut, not the server's end.
    if (state.ReplyMayBeCut && replyLength <= c + 6) {
        log.Append(kReplyCutLine);
        return TimeReading::MayBeCut;
    }
    // Any reply that ends inside them holds no time: "11:40:4" is not
    // 11:40:04.
    if (replyLength < c + 6) {
        log.Append(kEndsInTimeLine);
        return TimeReading::EndsInTime;
    }
    text.EndAt(c + 6);
    // Two bytes before the colon, but never before the buffer's start.
    const std::size_t hoursAt = c >= 2 ? c - 2 : 0;
    // The server's time was true when its bytes came, so that is the local
    // time it is compared with: the arrival that completed them (the later
    // one when they came in two). Without a recorded arrival (no read put
    // them in), the clocks as they read now.
    const Arrival at = TimeArrival(state, clock, hoursAt, text.View().size());
    log.Append("Server " + std::string(text.From(hoursAt)));

    text.SplitAt(c);
    text.SplitAt(c + 3);
    const long long hours = AtolLike(text.From(hoursAt));
    const long long minutes = AtolLike(text.From(c + 1));
    const long long seconds = AtolLike(text.From(c + 4));
    const long long serverSeconds = hours * 3600 + minutes * 60 + seconds;

    const std::string local(at.TimeOfDay());
    log.Append("Local  " + local);
    const long long localSeconds = AtolLike(Field(local, 0, 2)) * 3600 +
                                   AtolLike(Field(local, 3, 5)) * 60 +
                                   AtolLike(Field(local, 6, local.size()));

    const long long correction = StrToInt(correctionText);

    long long clockGap = serverSeconds - localSeconds;
    // A fetch that straddles local midnight reads as nearly a whole day apart;
    // bring a real time of day into -12 h .. +12 h. Readings that are no time of
    // day are left exactly as computed.
    if (IsTimeOfDay(hours, minutes, seconds)) {
        if (clockGap < -43200) {
            clockGap += 86400;
        } else if (clockGap >= 43200) {
            clockGap -= 86400;
        }
    }
    DecideOnGap(correction + clockGap, at, state.RequestTick, log, stepper, unattended,
                std::move(report));
    return TimeReading::Read;
}

}  // namespace adjust
