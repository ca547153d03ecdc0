// What one fetch shares between the time request and the clock adjustment.
// It lives as long as the window; nothing in it is allocated per fetch, and the
// next connection simply overwrites it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.h"

namespace adjust {

inline constexpr std::size_t kReplyBufferSize = 30000;

// Where the server's time is read: the time of day after the keyword in the
// page, or the instant in the reply's Date header.
enum class TimeSource { Page, Date };

// One read whose data was appended to ReplyBuffer: the bytes it added and the
// local clocks when they came (ReadLocalClocks). localSeconds and
// fractionMicros make one instant, and its second is the one timeOfDay shows.
struct Arrival {
    std::size_t begin = 0;            // first byte added
    std::size_t end = 0;              // one past the last byte added; begin < end
    std::uint32_t tick = 0;           // ClockService::TickCount
    std::int64_t localSeconds = 0;    // the local instant, whole seconds since the epoch
    std::int32_t fractionMicros = 0;  // and its part of a second, 0..999999
    std::array<char, 9> timeOfDay{};  // ClockService::LocalTimeOfDay, NUL-terminated

    std::string_view TimeOfDay() const {
        const std::string_view text(timeOfDay.data(), timeOfDay.size() - 1);
        return text.substr(0, text.find('\0'));
    }
};

// The arrivals of one reply, in order, in a fixed table: nothing is allocated
// per arrival, so a peer that drips its reply a byte at a time costs no
// memory. Past kMaxArrivals, the last entry takes every later arrival: its
// range grows to the end of the newest bytes and its clocks become the
// newest arrival's. So a lookup of a byte there answers with a moment at
// which that byte was already in (the latest arrival of its tail), never one
// before it came.
inline constexpr std::size_t kMaxArrivals = 64;

class ArrivalTable {
public:
    void Clear() { count_ = 0; }

    // Records that the bytes [begin, end) were appended at the given clock
    // readings; an empty range records nothing. Ranges come in the order the
    // bytes were appended, each starting where the one before ended.
    void Record(std::size_t begin, std::size_t end, std::uint32_t tick, std::int64_t localSeconds,
                std::string_view timeOfDay, std::int32_t fractionMicros = 0) {
        if (begin >= end) {
            return;
        }
        Arrival* slot = nullptr;
        if (count_ < entries_.size()) {
            slot = &entries_[count_++];
            slot->begin = begin;
            slot->end = end;
        } else {
            slot = &entries_.back();
            slot->end = std::max(slot->end, end);
        }
        slot->tick = tick;
        slot->localSeconds = localSeconds;
        slot->fractionMicros = fractionMicros;
        slot->timeOfDay.fill('\0');
        timeOfDay.copy(slot->timeOfDay.data(), slot->timeOfDay.size() - 1);
    }

    // The arrival that completed the bytes [a, b): of those holding any of
    // them, the latest. Null when the range is empty or no recorded arrival
    // holds any of its bytes.
    const Arrival* Holding(std::size_t a, std::size_t b) const {
        if (a >= b) {
            return nullptr;
        }
        for (std::size_t i = count_; i > 0; --i) {
            const Arrival& arrival = entries_[i - 1];
            if (arrival.begin < b && a < arrival.end) {
                return &arrival;
            }
        }
        return nullptr;
    }

    std::size_t Size() const { return count_; }

private:
    std::array<Arrival, kMaxArrivals> entries_{};
    std::size_t count_ = 0;
};

// The local clocks now, as one arrival records them: the tick count, the
// instant in seconds and microseconds, and the time of day. The readings are
// taken one after the other; when a second begins between them, the instant
// is moved to that second's edge, so that all name one second: the one the
// time of day shows. The whole seconds are LocalSeconds as read.
inline Arrival ReadLocalClocks(ClockService& clock) {
    constexpr std::int64_t kMicrosPerSecond = 1000000;
    Arrival now;
    now.tick = clock.TickCount();
    const std::int64_t micros = clock.LocalMicros();
    std::int64_t seconds = clock.LocalSeconds();
    const std::string timeOfDay = clock.LocalTimeOfDay();
    std::int64_t fraction = ((micros % kMicrosPerSecond) + kMicrosPerSecond) % kMicrosPerSecond;
    if (micros / kMicrosPerSecond - (micros % kMicrosPerSecond < 0 ? 1 : 0) != seconds) {
        fraction = 0;  // the seconds were read in the next second: its edge
    }
    // Time zones differ from UTC by whole minutes, so the second of the
    // minute tells the two readings apart.
    if (timeOfDay.size() == 8 && timeOfDay[6] >= '0' && timeOfDay[6] <= '5' &&
        timeOfDay[7] >= '0' && timeOfDay[7] <= '9') {
        const std::int64_t shown = (timeOfDay[6] - '0') * 10 + (timeOfDay[7] - '0');
        const std::int64_t ahead = ((shown - seconds % 60) % 60 + 60) % 60;
        if (ahead == 1 && seconds < std::numeric_limits<std::int64_t>::max()) {
            seconds += 1;
            fraction = 0;
        } else if (ahead == 59 && seconds > std::numeric_limits<std::int64_t>::min()) {
            seconds -= 1;
            fraction = kMicrosPerSecond - 1;
        }
    }
    now.localSeconds = seconds;
    now.fractionMicros = static_cast<std::int32_t>(fraction);
    now.timeOfDay.fill('\0');
    std::string_view(timeOfDay)
        .substr(0, now.timeOfDay.size() - 1)
        .copy(now.timeOfDay.data(), now.timeOfDay.size() - 1);
    return now;
}

// Where the collector dropped bytes of the reply: a chunk that no longer fit
// the buffer, or the rest of a chunk after a NUL byte (the text ends there).
// A later piece that fits is still appended, so the text joins at that place
// bytes that were never side by side on the wire: a seam. Seams are kept in a
// fixed table (nothing is allocated per drop); past kMaxSeams, text reaching
// beyond the last one kept counts as running across a seam.
inline constexpr std::size_t kMaxSeams = 64;

class ReplyDrops {
public:
    void Clear() { *this = ReplyDrops{}; }

    // Bytes of the reply were dropped; `tooLong` when they did not fit.
    void NoteDrop(bool tooLong) {
        pending_ = true;
        tooLong_ = tooLong_ || tooLong;
    }

    // Text is about to be appended at `at`: after a drop, that is a seam.
    void NoteAppend(std::size_t at) {
        if (!pending_) {
            return;
        }
        pending_ = false;
        if (count_ > 0 && seams_[count_ - 1] == at) {
            return;
        }
        if (count_ < seams_.size()) {
            seams_[count_++] = at;
        } else {
            full_ = true;
        }
    }

    // Whether a chunk was dropped because the reply outgrew the buffer.
    bool TooLong() const { return tooLong_; }
    // The first seam, if there is one.
    std::optional<std::size_t> FirstSeam() const {
        return count_ > 0 ? std::optional<std::size_t>(seams_[0]) : std::nullopt;
    }

    // Whether the text [begin, end) runs across a seam: one lies after its
    // first byte and before its end.
    bool Spans(std::size_t begin, std::size_t end) const {
        if (end <= begin || end - begin < 2) {
            return false;
        }
        for (std::size_t i = 0; i < count_; ++i) {
            if (seams_[i] > begin && seams_[i] < end) {
                return true;
            }
        }
        return full_ && end - 1 > seams_[count_ - 1];
    }

private:
    std::array<std::size_t, kMaxSeams> seams_{};
    std::size_t count_ = 0;
    bool full_ = false;     // seams past the table's end were not kept
    bool pending_ = false;  // bytes were dropped since the last append
    bool tooLong_ = false;
};

struct FetchState {
    // The reply as NUL-terminated text. Invariant: a NUL byte stands at or
    // before index kReplyBufferSize - 1, so the text is shorter than the buffer.
    std::array<char, kReplyBufferSize> ReplyBuffer{};

    // Tick count the elapsed time counts from: when this fetch's request was
    // sent, and until then when Start began the fetch; 0 before the first.
    std::uint32_t RequestTick = 0;
    // The local wall clock (ClockService::LocalMicros) just before the
    // request was sent: the earliest the server can have read its clock.
    std::int64_t RequestMicros = 0;

    // When each piece of the reply arrived, emptied with ReplyBuffer. The
    // server's time is compared with the local time at which its own bytes
    // arrived: neither the reply's first data (a page may follow its headers
    // seconds later) nor the close (a peer may hold the connection open long
    // after its page) is the moment the server's time was true.
    ArrivalTable Arrivals;

    // Whether the reply may have been cut short on its way: it came over TLS
    // and ended without the server's close_notify (ClientSocket::ReplyMayBeCut,
    // taken when the connection ends). Such a reply's time counts only when
    // it is whole: the page ran on past it, or the header block ended.
    bool ReplyMayBeCut = false;

    // Where bytes of this reply were dropped, emptied with ReplyBuffer.
    ReplyDrops Drops;

    // Bytes received for this fetch, kept or not (saturating); 0 when not one
    // byte of a reply came.
    std::size_t ReceivedBytes = 0;

    // The unattended watchdog ended the connection while the reply was still
    // coming: the server never closed it.
    bool EndedByWatchdog = false;

    // Forgets the reply so far, with its arrivals, drops and byte count: a
    // new request's reply starts empty.
    void EmptyReply() {
        ReplyBuffer[0] = '\0';
        Arrivals.Clear();
        Drops.Clear();
        ReceivedBytes = 0;
    }

    // The `url`, `keyword` and `source` settings.
    std::string TimeUrl;
    std::string TimeKeyword;
    TimeSource Source = TimeSource::Page;
};

}  // namespace adjust
