// The end of every fetch: read the server's time of day out of the reply,
// compare it with the local clock plus the user's correction, and step the
// clock or say in the run log why not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clock/clock.h"
#include "clock/clockway.h"
#include "fetch/fetchstate.h"
#include "platform/runlog.h"

namespace adjust {

// The line of a reply that may have been cut short on its way before its
// time was whole: the clock is left alone.
inline constexpr const char* kReplyCutLine = "応答が途中で切れているので自動調整しません";

// The line of a gap within the 2 s that need no step. Every other line that
// leaves the clock alone after a time was read ends with kNoStepEnding too.
inline constexpr const char* kWithinTwoSecondsLine = "２秒以内の誤差なので自動調整しません";
inline constexpr const char* kNoStepEnding = "自動調整しません";

// The line of a reply whose text ends inside the time's eight bytes
// HH:MM:SS: what stands there is no time.
inline constexpr const char* kEndsInTimeLine = "応答が時刻の途中で終わっているので自動調整しません";

// The line of a time (or Date header) read from text that runs across a place
// where the collector dropped bytes (ReplyDrops): its pieces were never side
// by side.
inline constexpr const char* kStitchedLine =
    "応答の一部を捨てた箇所に時刻がかかっているので自動調整しません";

// The lines of a reply the proxy made itself (net/proxyreply.h).
inline constexpr const char* kProxyLoginLine = "プロキシがログインを求めているので自動調整しません";
inline constexpr const char* kProxyFailedLine =
    "プロキシが転送に失敗した応答なので自動調整しません";

// What AdjustClock made of the reply.
enum class TimeReading {
    Read,         // a time was read: the gap and the decision follow it in the log
    NotFound,     // no keyword, or no colon within 40 bytes after it: no line
    NoDate,       // source=date: no usable Date header: no line
    ProxyLogin,   // the proxy's 407: kProxyLoginLine
    ProxyFailed,  // the proxy's failed forward (502, 503, 504): kProxyFailedLine
    EndsInTime,   // kEndsInTimeLine
    Stitched,     // kStitchedLine
    MayBeCut,     // kReplyCutLine
};

// The line of a reply whose time came so long after the request that the two
// ends disagree on a step: the clock is left alone. `elapsedMs`: from the
// request to the arrival of the time.
std::string TooLateLine(std::uint32_t elapsedMs);

// Reads state.ReplyBuffer (and cuts it in place), state.RequestTick,
// state.TimeKeyword, state.Arrivals, state.Drops and state.ReplyMayBeCut;
// appends its
// lines to `log`; may set the clock. With state.Source Date the server's time
// is the reply's Date header instead (fetch/dateclock.h), under the same
// rules.
//
// The server's time is compared with the local clocks at the arrival that
// completed it (the bytes from two before its first colon to five after it),
// or with the clocks as they read now when no arrival holds them. Sign
// convention: gap = correction + server - local, in whole seconds, so a
// positive gap means the local clock is behind and is moved forward. The gap
// line and the 2 s and 60 s rules go by that whole-second gap.
//
// The server wrote its time at some moment between the request and that
// arrival. When those are more than a second apart, a step is made only if
// the gap against the request's local time leads to a step of the same sign
// too, and then by the smaller of the two: a delay on the way can shrink a
// step, never make one or grow one. Otherwise TooLateLine is written.
//
// The step moves the clock by the offset (server's second + 0.5 s) - (the
// local instant of the end chosen), in microseconds, relative to the moment
// of the change: the clock lands within half a second of the server's time
// (plus the time the reply took to come), not up to a second behind it.
//
// No reply the proxy made itself is read (ProxysOwnReply): kProxyLoginLine
// for its 407, kProxyFailedLine for a failed forward, whatever the source.
//
// A time is read only when its eight bytes HH:MM:SS are all in the reply:
// one whose text ends inside them gets kEndsInTimeLine. A reply that may
// have been cut short (state.ReplyMayBeCut) counts only when it ran on past
// them (with a Date: when its header block ended); otherwise kReplyCutLine.
// Nothing is read from text that runs across a place where bytes were
// dropped (state.Drops): from the keyword to the time's end, or with a Date
// the header block: kStitchedLine. In each case the clock is left alone.
//
// Throws EConvertError when `correctionText` is not an integer, after the
// lines up to the "Local" line have been written and before the clock is
// touched. The clock is stepped by `stepper`: every line up to the decision
// goes to `log` before this returns; the step's own lines go to `report`,
// which the caller guards if the log may have moved on by then.
TimeReading AdjustClock(FetchState& state, std::string_view correctionText, ClockService& clock,
                        RunLog& log, ClockStepper& stepper, bool unattended, LineSink report);

}  // namespace adjust
