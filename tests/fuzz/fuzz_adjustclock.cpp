// The clock decision over arbitrary replies, keywords and correction texts,
// against a model of the rules written here, with a fake clock: the proxy's
// own replies, a reply that ends inside its time, the gap, the 2 s and 60 s
// rules, the rule for a time that came more than a second after
// the request, and the offset that lands in the middle of the second.
//
// Input: a 20-byte header (missing bytes read as 0), then the keyword, the
// correction text and the reply bytes.
//   0      keyword length          1      correction length
//   2..4   local clock h, m, s (taken modulo 24, 60, 60)
//   5      bit 0: the reply came in recorded reads, the first at the time
//          in 6..8 and each later one a second after the one before
//          bits 1-2: 1 the system refuses the change with EPERM, 2 with EINVAL
//          bits 3-7: bytes per read (0: the whole reply in one read)
//   6..8   time of the first read h, m, s
//   9..10  count of filler bytes before the reply (big-endian, modulo 30000)
//   11     the filler byte (0 reads as '.')
//   12..15 tick count when the request was sent (big-endian)
//   16..19 milliseconds from the request to now (big-endian)
// The filler lets short inputs reach the end of the 30000-byte reply buffer.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/adjustclock.h"
#include "fetch/fetchstate.h"
#include "fuzz_support.h"
#include "platform/exception.h"
#include "platform/runlog.h"
#include "reference_convert.h"
#include "support/adjustinprocess.h"
#include "support/fakeclock.h"

namespace {

using adjust::fuzz::Escaped;
using adjust::fuzz::Fail;
using adjust::fuzz::GapOf;
using adjust::fuzz::InputReader;
using adjust::fuzz::kGapSuffix;

constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kMaxText = adjust::kReplyBufferSize - 1;
constexpr std::string_view kStepped = "時刻を合わせました";
constexpr std::string_view kRefused = "時刻を合わせられませんでした: ";

struct Case {
    std::string keyword;
    std::string correction;
    std::string text;  // the reply as the buffer holds it: no NUL, < 30000 bytes
    int localH = 0, localM = 0, localS = 0;
    std::optional<int> firstRead;  // seconds into the day of the first read
    std::size_t readBytes = 0;     // bytes per read; 0: one read
    int refuseWith = 0;
    std::uint32_t requestTick = 0;
    std::uint32_t elapsed = 0;
};

std::uint32_t BigEndian(const std::uint8_t* p, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

std::string TimeText(int h, int m, int s) {
    const auto two = [](int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); };
    return two(h) + ":" + two(m) + ":" + two(s);
}

Case Decode(const std::uint8_t* data, std::size_t size) {
    InputReader<kHeaderBytes> header(data, size);

    Case c;
    c.keyword = header.Take(header[0]);
    c.correction = header.Take(header[1]);
    c.localH = header[2] % 24;
    c.localM = header[3] % 60;
    c.localS = header[4] % 60;
    if ((header[5] & 1) != 0) {
        c.firstRead = header[6] % 24 * 3600 + header[7] % 60 * 60 + header[8] % 60;
    }
    c.readBytes = header[5] >> 3;
    switch ((header[5] >> 1) & 3) {
        case 1:
            c.refuseWith = EPERM;
            break;
        case 2:
            c.refuseWith = EINVAL;
            break;
        default:
            break;
    }
    const std::size_t filler = BigEndian(header.Header() + 9, 2) % adjust::kReplyBufferSize;
    const char fillByte = header[11] == 0 ? '.' : static_cast<char>(header[11]);
    c.requestTick = BigEndian(header.Header() + 12, 4);
    c.elapsed = BigEndian(header.Header() + 16, 4);

    // What the read handler leaves in the buffer: the received text up to its
    // first NUL, never more than the buffer holds with its terminator.
    c.text.assign(filler, fillByte);
    c.text.append(header.Rest().substr(0, header.Rest().find('\0')));
    if (c.text.size() > kMaxText) {
        c.text.resize(kMaxText);
    }
    return c;
}

// ---- The model ------------------------------------------------------------

// atol on a piece of text: the C library's own, on a terminated copy.
long long Atol(std::string_view piece) {
    return std::strtol(std::string(piece).c_str(), nullptr, 10);
}

// Bytes from..to of `s`, clamped to its end.
std::string_view Slice(std::string_view s, std::size_t from, std::size_t to) {
    if (from >= s.size()) {
        return {};
    }
    return s.substr(from, (to < s.size() ? to : s.size()) - from);
}

struct Expected {
    std::vector<std::string> lines;
    bool convertError = false;
    std::optional<long long> offset;  // the microseconds the clock is moved by
};

constexpr long long kMicros = 1'000'000;

long long FloorDiv(long long a, long long b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

std::string TimeOfDayText(long long secondsIntoDay) {
    const long long t = ((secondsIntoDay % 86400) + 86400) % 86400;
    return TimeText(static_cast<int>(t / 3600), static_cast<int>(t / 60 % 60),
                    static_cast<int>(t % 60));
}

// The read that brought byte `last` (the server's time's last byte), when
// the reads were recorded. Reads past the table's last entry fold into it,
// which then carries the newest read's clocks.
std::optional<std::size_t> ReadOf(const Case& c, std::size_t last) {
    if (!c.firstRead) {
        return std::nullopt;
    }
    const std::size_t size = c.readBytes == 0 ? c.text.size() : c.readBytes;
    const std::size_t reads = (c.text.size() + size - 1) / size;
    std::size_t read = last / size;
    if (read >= adjust::kMaxArrivals - 1) {
        read = reads - 1;
    }
    return read;
}

// The local time of day of that read, or `now` when the reads were not
// recorded.
std::string LocalAt(const Case& c, std::size_t last, const std::string& now) {
    const std::optional<std::size_t> read = ReadOf(c, last);
    return read ? TimeOfDayText(*c.firstRead + static_cast<long long>(*read)) : now;
}

// Milliseconds from the request to that read: each read comes a tick after
// the one before; without recorded reads, the time to now.
std::uint32_t TookToRead(const Case& c, std::size_t last) {
    const std::optional<std::size_t> read = ReadOf(c, last);
    return read ? static_cast<std::uint32_t>(*read) : c.elapsed;
}

bool IsStep(long long gap) {
    return (gap >= 3 && gap <= 59) || (gap <= -3 && gap >= -59);
}

Expected Model(const Case& c, const std::string& now) {
    Expected e;
    e.lines.push_back("取得に " + std::to_string(c.elapsed) + " ミリ秒かかりました");

    // A reply the proxy made itself is never read.
    if (const auto line = adjust::fuzz::ReferenceProxysOwnLine(c.text)) {
        e.lines.emplace_back(*line);
        return e;
    }

    const std::string_view keyword = std::string_view(c.keyword).substr(0, c.keyword.find('\0'));
    const std::size_t k = c.text.find(keyword);
    if (k == std::string::npos) {
        return e;
    }
    // The window: 40 bytes from the keyword's start, the keyword included.
    const std::string_view window = Slice(c.text, 0, k + 40);
    const std::size_t colon = window.find(':', k);
    if (colon == std::string_view::npos) {
        return e;
    }
    // A reply that ends inside the time's eight bytes holds no time.
    if (c.text.size() < colon + 6) {
        e.lines.emplace_back(adjust::kEndsInTimeLine);
        return e;
    }
    // Up to 5 bytes after the colon count; the hours start two bytes before
    // it, or at the start of the reply when it stands nearer than that.
    const std::string_view shown = Slice(window, 0, colon + 6);
    const std::size_t hoursAt = colon < 2 ? 0 : colon - 2;
    e.lines.push_back("Server " + std::string(shown.substr(hoursAt)));
    const long long h = Atol(Slice(shown, hoursAt, colon));
    const long long m = Atol(Slice(shown, colon + 1, colon + 3));
    const long long s = Atol(Slice(shown, colon + 4, shown.size()));

    const std::string localTimeOfDay = LocalAt(c, shown.size() - 1, now);
    e.lines.push_back("Local  " + localTimeOfDay);
    const long long local = Atol(Slice(localTimeOfDay, 0, 2)) * 3600 +
                            Atol(Slice(localTimeOfDay, 3, 5)) * 60 +
                            Atol(Slice(localTimeOfDay, 6, 8));

    const std::optional<std::int32_t> correction = adjust::fuzz::ReferenceStrToInt(c.correction);
    if (!correction) {
        e.convertError = true;
        return e;
    }
    long long clockGap = h * 3600 + m * 60 + s - local;
    // A real time of day is compared across midnight the short way round:
    // the gap is taken into -12 h .. +12 h (exclusive at the top).
    if (h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60) {
        clockGap = ((clockGap + 43200) % 86400 + 86400) % 86400 - 43200;
    }
    const long long difference = *correction + clockGap;
    if (difference != 0) {
        e.lines.push_back(std::to_string(difference) + std::string(kGapSuffix));
    }
    if (difference >= 60 || difference <= -60) {
        e.lines.push_back("１分以上違うので自動調整しません");
    } else if (difference >= 3 || difference <= -3) {
        // Every read here starts on a whole second. The server's time was
        // written between the request and its arrival: beyond a second both
        // ends must step the same way, and the smaller step is made.
        long long chosen = difference;
        long long fraction = 0;
        const std::uint32_t took = TookToRead(c, shown.size() - 1);
        if (took > 1000) {
            const long long back = -static_cast<long long>(took) * 1000;
            const long long secondsBack = FloorDiv(back, kMicros);
            const long long atRequest = difference - secondsBack;
            if (!IsStep(atRequest) || (atRequest > 0) != (difference > 0)) {
                e.lines.push_back("応答に " + std::to_string(took / 1000) +
                                  " 秒かかり、ずれを確かめられないので自動調整しません");
                return e;
            }
            if (difference < 0) {
                chosen = atRequest;
                fraction = back - secondsBack * kMicros;
            }
        }
        // To the middle of the server's second.
        e.offset = chosen * kMicros + kMicros / 2 - fraction;
        e.lines.push_back(c.refuseWith == 0 ? std::string(kStepped) : std::string(kRefused));
    } else {
        e.lines.push_back("２秒以内の誤差なので自動調整しません");
    }
    return e;
}

// ---- The checks -----------------------------------------------------------

std::string Describe(const Case& c, const std::vector<std::string>& lines) {
    std::string text =
        "keyword \"" + Escaped(c.keyword) + "\" correction \"" + Escaped(c.correction) +
        "\" local " + TimeText(c.localH, c.localM, c.localS) + " first read " +
        (c.firstRead ? TimeOfDayText(*c.firstRead) : "-") + " bytes per read " +
        std::to_string(c.readBytes) + " reply (" + std::to_string(c.text.size()) +
        " bytes) ending \"" +
        Escaped(std::string_view(c.text).substr(c.text.size() > 80 ? c.text.size() - 80 : 0)) +
        "\"\nlog:";
    for (const std::string& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

bool LinesMatch(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    if (got.size() != want.size()) {
        return false;
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        // A refused change names the system's reason after a fixed start.
        const bool refusedLine = want[i] == kRefused;
        if (refusedLine ? !got[i].starts_with(kRefused) : got[i] != want[i]) {
            return false;
        }
    }
    return true;
}

// What must hold whatever the model says: the clock moves only after a gap
// line of 3 to 59 seconds either way, once, by an offset within half a second
// of a step of the same sign no larger than that gap, and the line that
// reports the setting comes last.
void CheckClockAgainstLog(const Case& c, const std::vector<std::string>& lines,
                          const adjust::test::FakeClock& clock, bool convertError) {
    if (clock.stepCalls.empty() && clock.setCalls.empty()) {
        return;
    }
    if (convertError || clock.stepCalls.size() != 1 || clock.setCalls.size() != 1) {
        Fail("clock set after a conversion error, more than once or not relatively",
             Describe(c, lines));
    }
    std::optional<long long> gap;
    for (const std::string& line : lines) {
        if (const auto g = GapOf(line)) {
            gap = g;
        }
    }
    if (!gap || !IsStep(*gap)) {
        Fail("clock set without a gap line of 3 to 59 seconds", Describe(c, lines));
    }
    const long long offset = clock.stepCalls[0];
    const long long size = offset < 0 ? -offset : offset;
    const long long gapSize = *gap < 0 ? -*gap : *gap;
    if ((offset > 0) != (*gap > 0) || size < 3 * kMicros - kMicros / 2 ||
        size > gapSize * kMicros + kMicros / 2) {
        Fail("clock not moved within the logged gap", Describe(c, lines));
    }
    const bool lastSaysSet =
        c.refuseWith == 0 ? lines.back() == kStepped : lines.back().starts_with(kRefused);
    if (!lastSaysSet) {
        Fail("the setting is not the last line", Describe(c, lines));
    }
}

// What an earlier, longer reply left in the buffer: text that would give a
// time if it were read.
std::string EarlierReply() {
    std::string text;
    while (text.size() < adjust::kReplyBufferSize) {
        text += "Date.parse(12:34:56) ";
    }
    text.resize(adjust::kReplyBufferSize);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Case c = Decode(data, size);

    // One state for the whole run, on the heap so that a read or write before
    // the buffer's start lands in a redzone, and reused as the window reuses
    // it: the bytes after the text still hold an earlier reply.
    static const auto state = std::make_unique<adjust::FetchState>();
    static const std::string earlier = EarlierReply();
    auto& buffer = state->ReplyBuffer;
    std::memcpy(buffer.data(), earlier.data(), buffer.size());
    std::memcpy(buffer.data(), c.text.data(), c.text.size());
    buffer[c.text.size()] = '\0';
    state->RequestTick = c.requestTick;
    state->TimeKeyword = c.keyword;
    // The reads that brought the reply, as the read handler records them.
    state->Arrivals.Clear();
    if (c.firstRead) {
        const std::size_t size = c.readBytes == 0 ? c.text.size() : c.readBytes;
        for (std::size_t begin = 0, read = 0; begin < c.text.size(); begin += size, ++read) {
            const auto at = static_cast<long long>(read);
            state->Arrivals.Record(begin, std::min(begin + size, c.text.size()),
                                   c.requestTick + static_cast<std::uint32_t>(read), at,
                                   TimeOfDayText(*c.firstRead + at));
        }
    }

    adjust::test::FakeClock clock;
    clock.SetTimeOfDay(c.localH, c.localM, c.localS);
    clock.tick = c.requestTick + c.elapsed;
    clock.refuseWith = c.refuseWith;
    const std::int64_t wallBefore = clock.wallSeconds;
    const std::string now = clock.LocalTimeOfDay();

    // Nothing after the terminating NUL belongs to the reply: reading it is an
    // error that AddressSanitizer reports.
    char* const afterText = buffer.data() + c.text.size() + 1;
    const std::size_t afterBytes = buffer.size() - c.text.size() - 1;
    ASAN_POISON_MEMORY_REGION(afterText, afterBytes);

    adjust::MemoryRunLog log;
    bool convertError = false;
    try {
        adjust::AdjustClockInProcess(*state, c.correction, clock, log);
    } catch (const adjust::EConvertError& e) {
        convertError = true;
        if (!adjust::fuzz::SameCText(e.what(), "'" + c.correction + "' は整数ではありません")) {
            Fail("wrong conversion error text", Describe(c, log.Lines()));
        }
    } catch (const std::exception& e) {
        Fail("unexpected exception", e.what());
    }
    ASAN_UNPOISON_MEMORY_REGION(afterText, afterBytes);

    const Expected want = Model(c, now);
    const std::vector<std::string>& lines = log.Lines();
    if (convertError != want.convertError) {
        Fail(convertError ? "conversion error for an integer" : "no conversion error",
             Describe(c, lines));
    }
    if (!LinesMatch(lines, want.lines)) {
        std::string details = Describe(c, lines) + "\nwanted:";
        for (const std::string& line : want.lines) {
            details += "\n  " + line;
        }
        Fail("log differs from the model", details);
    }
    CheckClockAgainstLog(c, lines, clock, convertError);
    const std::vector<std::int64_t> wantCalls =
        want.offset ? std::vector<std::int64_t>{*want.offset} : std::vector<std::int64_t>{};
    if (clock.stepCalls != wantCalls) {
        Fail("clock setting differs from the model", Describe(c, lines));
    }
    const std::int64_t landed =
        want.offset ? FloorDiv(wallBefore * kMicros + *want.offset, kMicros) : wallBefore;
    const std::int64_t wallAfter = c.refuseWith == 0 ? landed : wallBefore;
    if (clock.wallSeconds != wallAfter) {
        Fail("refused or skipped change moved the clock", Describe(c, lines));
    }

    // The reply is only cut: every byte stays or becomes NUL, and nothing
    // after the text changes.
    for (std::size_t i = 0; i < c.text.size(); ++i) {
        if (buffer[i] != c.text[i] && buffer[i] != '\0') {
            Fail("reply text changed other than by cutting", Describe(c, lines));
        }
    }
    if (buffer[c.text.size()] != '\0' ||
        std::memcmp(afterText, earlier.data() + c.text.size() + 1, afterBytes) != 0) {
        Fail("reply buffer changed after the text", Describe(c, lines));
    }
    if (state->RequestTick != c.requestTick) {
        Fail("request tick changed", Describe(c, lines));
    }
    return 0;
}
