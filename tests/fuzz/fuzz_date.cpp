// The source=date path over arbitrary replies, clocks and correction texts:
// finding a field in the reply's header block, reading the three forms of an
// HTTP date, and the gap, with a fake clock and a stepper that only records.
// What is checked holds whatever refinements the date reading gets (which
// years it takes, leap seconds, which statuses carry a usable date):
// - the header fields found are those a plain splitter written here finds;
// - an accepted date lies within the years 0000 to 9999 (a leap second may
//   reach one past), and the instant it names, written in the preferred form
//   and in the asctime form, reads back as itself; written in the RFC 850
//   form, it reads back as the same day and time in a year with the same two
//   last digits near the present one, or not at all;
// - when the clock adjustment reports a server time, it is the reply's date
//   read against the present instant, compared with the local instant at
//   which its bytes arrived, and the gap is correction + server - local
//   exactly, saturated at the 64-bit limits instead of overflowing; a step is
//   asked for exactly when that gap is 3 to 59 seconds either way, by the gap
//   and half a second;
// - nothing outside the reply's text is read (AddressSanitizer), and the
//   reply is read once.
//
// Input: a 24-byte header (missing bytes read as 0), then the correction text
// and the body.
//   0..7   the clock's instant, seconds since the epoch (big-endian, signed)
//   8..15  the instant of the read that brought the reply (same form)
//   16     bit 0: the reply came in one recorded read at that instant (else
//          no read was recorded and the clock's instant counts)
//          bit 1: the body is a Date value, sent in a reply made here;
//          else the body is the whole reply
//   17     correction text length
//   18..19 filler bytes after the reply (big-endian, modulo 30000), so that
//          short inputs reach the buffer's end
//   20     the filler byte (0 reads as 'x')
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/adjustclock.h"
#include "fetch/dateheader.h"
#include "fetch/fetchstate.h"
#include "fuzz_support.h"
#include "platform/exception.h"
#include "platform/runlog.h"
#include "reference_convert.h"
#include "support/fakeclock.h"
#include "support/fakeways.h"

namespace {

using adjust::fuzz::Escaped;
using adjust::fuzz::Fail;
using adjust::fuzz::GapOf;
using adjust::fuzz::InputReader;

constexpr std::size_t kHeaderBytes = 24;
constexpr std::size_t kMaxText = adjust::kReplyBufferSize - 1;

// 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC.
constexpr std::int64_t kFirstInstant = -62'167'219'200;
constexpr std::int64_t kLastInstant = 253'402'300'799;

struct Case {
    std::int64_t now = 0;
    std::int64_t arrival = 0;
    bool recorded = false;
    std::string correction;
    std::string text;  // the reply as the buffer holds it: no NUL, < 30000 bytes
    std::string body;  // as given
    bool bodyIsDate = false;
};

std::int64_t BigEndian64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return static_cast<std::int64_t>(v);
}

Case Decode(const std::uint8_t* data, std::size_t size) {
    InputReader<kHeaderBytes> header(data, size);
    Case c;
    c.now = BigEndian64(header.Header());
    c.arrival = BigEndian64(header.Header() + 8);
    c.recorded = (header[16] & 1) != 0;
    c.bodyIsDate = (header[16] & 2) != 0;
    c.correction = header.Take(header[17]);
    const std::size_t filler =
        ((std::size_t{header[18]} << 8) | header[19]) % adjust::kReplyBufferSize;
    const char fillByte = header[20] == 0 ? 'x' : static_cast<char>(header[20]);
    c.body = std::string(header.Rest());
    const std::string_view body = std::string_view(c.body).substr(0, c.body.find('\0'));
    c.text = c.bodyIsDate ? "HTTP/1.1 200 OK\r\nDate: " + std::string(body) + "\r\n\r\n"
                          : std::string(body);
    c.text.append(filler, fillByte);
    if (c.text.size() > kMaxText) {
        c.text.resize(kMaxText);
    }
    return c;
}

std::string Describe(const Case& c, const std::vector<std::string>& lines = {}) {
    std::string text = "now " + std::to_string(c.now) + " arrival " + std::to_string(c.arrival) +
                       (c.recorded ? " (recorded)" : " (not recorded)") + " correction \"" +
                       Escaped(c.correction) + "\" reply (" + std::to_string(c.text.size()) +
                       " bytes) \"" + Escaped(std::string_view(c.text).substr(0, 200)) + "\"";
    for (const std::string& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

// ---- Header fields: a plain splitter ---------------------------------------

struct RefField {
    std::size_t begin, end;
    std::string name, value;
};

// The field lines of the reply's header block: after an "HTTP/" status line,
// up to the first empty line; none when that line never comes. A line ends
// with LF, a CR before it is not part of it.
std::vector<RefField> Fields(std::string_view reply) {
    if (reply.substr(0, 5) != "HTTP/") {
        return {};
    }
    std::vector<RefField> lines;
    std::size_t begin = 0;
    bool status = true;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        if (reply[i] != '\n') {
            continue;
        }
        std::string line(reply.substr(begin, i - begin));
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (status) {
            status = false;
        } else if (line.empty()) {
            return lines;  // the block ends here
        } else {
            RefField f{begin, i + 1, {}, {}};
            const std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                f.name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                    value.erase(0, 1);
                }
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                    value.pop_back();
                }
                f.value = value;
            } else {
                f.name = "\n";  // names nothing
            }
            lines.push_back(f);
        }
        begin = i + 1;
    }
    return {};  // no empty line: no block
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char ch) {
            return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

void CheckFields(const Case& c, std::string_view reply, const std::vector<RefField>& fields,
                 std::string_view name) {
    std::vector<const RefField*> want;
    for (const RefField& f : fields) {
        if (SameName(f.name, name)) {
            want.push_back(&f);
        }
    }
    std::size_t from = 0;
    for (std::size_t i = 0;; ++i) {
        const auto got = adjust::FindHeaderField(reply, name, from);
        if (!got) {
            if (i != want.size()) {
                Fail("a header field was not found", Describe(c));
            }
            return;
        }
        if (i >= want.size() || got->begin != want[i]->begin || got->end != want[i]->end ||
            got->value != want[i]->value) {
            Fail("a header field differs from the splitter's", Describe(c));
        }
        // The value is a view of the reply's own bytes, inside its line.
        if (got->value.data() < reply.data() + got->begin ||
            got->value.data() + got->value.size() > reply.data() + got->end) {
            Fail("a header value lies outside its line", Describe(c));
        }
        from = got->end;
    }
}

// ---- Dates -----------------------------------------------------------------

struct Civil {
    std::int64_t year;
    int month, day, hour, minute, second, weekday;  // month 1..12, weekday 0 = Sunday
};

// The proleptic Gregorian calendar, from days since 1970-01-01 (for the
// years 0000 to 9999 and a little beyond).
Civil CivilOf(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    Civil t{};
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    return t;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Imf(const Civil& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[t.weekday],
                  t.day, kMonths[t.month - 1], static_cast<long long>(t.year), t.hour, t.minute,
                  t.second);
    return text;
}

std::string Rfc850(const Civil& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d-%s-%02lld %02d:%02d:%02d GMT", kLongDays[t.weekday],
                  t.day, kMonths[t.month - 1], static_cast<long long>(t.year % 100), t.hour,
                  t.minute, t.second);
    return text;
}

std::string Asctime(const Civil& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04lld", kDays[t.weekday],
                  kMonths[t.month - 1], t.day, t.hour, t.minute, t.second,
                  static_cast<long long>(t.year));
    return text;
}

// What holds for every date the parser accepts, read against `now`.
void CheckAcceptedDate(const Case& c, std::string_view value, std::int64_t seconds) {
    const std::string what = std::string("\"") + Escaped(value) + "\" read as " +
                             std::to_string(seconds) + "\n" + Describe(c);
    // One past the last second: a leap second at the very end.
    if (seconds < kFirstInstant || seconds > kLastInstant + 1) {
        Fail("an accepted date outside the years 0000 to 9999", what);
    }
    if (seconds > kLastInstant) {
        return;
    }
    const Civil t = CivilOf(seconds);
    for (const std::string& form : {Imf(t), Asctime(t)}) {
        if (adjust::ParseHttpDate(form, c.now) != seconds) {
            Fail("an instant written as an HTTP date does not read back as itself",
                 form + "\n" + what);
        }
    }
    // Two-digit years are read near the present: only for a present that
    // lies in the calendar's years.
    if (c.now < kFirstInstant || c.now > kLastInstant) {
        return;
    }
    const std::string obsolete = Rfc850(t);
    if (const auto back = adjust::ParseHttpDate(obsolete, c.now)) {
        const Civil b = CivilOf(*back);
        const std::int64_t nowYear = CivilOf(c.now).year;
        if (b.month != t.month || b.day != t.day || b.hour != t.hour || b.minute != t.minute ||
            b.second != t.second || b.year % 100 != t.year % 100 || b.year < nowYear - 51 ||
            b.year > nowYear + 51) {
            Fail("an RFC 850 date reads back as another day or a far year",
                 obsolete + " -> " + std::to_string(*back) + "\n" + what);
        }
    }
}

// ---- The gap ---------------------------------------------------------------

std::int64_t Saturated(__int128 value) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    return value > kMax ? kMax : value < kMin ? kMin : static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Case c = Decode(data, size);

    // Header fields, on a copy of exactly the reply's size: a read past its
    // end is an error AddressSanitizer reports.
    {
        const std::unique_ptr<char[]> exact(new char[c.text.size() + 1]);
        std::memcpy(exact.get(), c.text.data(), c.text.size());
        const std::string_view reply(exact.get(), c.text.size());
        const std::vector<RefField> fields = Fields(reply);
        CheckFields(c, reply, fields, "Date");
        CheckFields(c, reply, fields, "Age");
        for (const RefField& f : fields) {
            if (SameName(f.name, "Date")) {
                if (const auto seconds = adjust::ParseHttpDate(f.value, c.now)) {
                    CheckAcceptedDate(c, f.value, *seconds);
                }
            }
        }
    }
    if (c.bodyIsDate) {
        const std::string_view value = std::string_view(c.body).substr(0, c.body.find('\0'));
        if (const auto seconds = adjust::ParseHttpDate(value, c.now)) {
            CheckAcceptedDate(c, value, *seconds);
        }
    }

    // The clock adjustment on that reply, as the program runs it.
    static const auto state = std::make_unique<adjust::FetchState>();
    auto& buffer = state->ReplyBuffer;
    std::memcpy(buffer.data(), c.text.data(), c.text.size());
    buffer[c.text.size()] = '\0';
    state->Source = adjust::TimeSource::Date;
    state->TimeKeyword = "Date.parse";
    adjust::test::FakeClock clock;
    clock.wallSeconds = c.now;
    state->RequestTick = clock.tick;
    state->Arrivals.Clear();
    if (c.recorded) {
        state->Arrivals.Record(0, c.text.size(), clock.tick, c.arrival, "xx:xx:xx");
    }
    char* const afterText = buffer.data() + c.text.size() + 1;
    const std::size_t afterBytes = buffer.size() - c.text.size() - 1;
    ASAN_POISON_MEMORY_REGION(afterText, afterBytes);
    adjust::MemoryRunLog log;
    adjust::test::FakeStepper stepper;
    bool convertError = false;
    try {
        adjust::AdjustClock(*state, c.correction, clock, log, stepper, false,
                            [](const std::string&) {});
    } catch (const adjust::EConvertError&) {
        convertError = true;
    } catch (const std::exception& e) {
        Fail("unexpected exception", e.what());
    }
    ASAN_UNPOISON_MEMORY_REGION(afterText, afterBytes);

    const std::vector<std::string>& lines = log.Lines();
    if (buffer[0] != '\0' && !c.text.empty()) {
        Fail("the reply was left to be read again", Describe(c, lines));
    }
    if (lines.empty() || !lines[0].starts_with("取得に ")) {
        Fail("no elapsed line first", Describe(c, lines));
    }
    const std::optional<std::string_view> proxysOwn = adjust::fuzz::ReferenceProxysOwnLine(c.text);
    if (proxysOwn && (lines.size() != 2 || lines[1] != *proxysOwn)) {
        Fail("the proxy's own reply was not refused with its line", Describe(c, lines));
    }
    if (lines.size() == 1 || proxysOwn) {
        if (convertError || !stepper.requests.empty()) {
            Fail("no server time, yet a conversion or a step", Describe(c, lines));
        }
        return 0;
    }
    // A server time was reported: the reply's date, against the local
    // instant at which it arrived.
    const adjust::ReplyDate date = adjust::FindReplyDate(c.text, c.now);
    if (date.kind != adjust::ReplyDate::Kind::Found) {
        Fail("a server time from a reply without a usable date", Describe(c, lines));
    }
    const std::int64_t local = c.recorded ? c.arrival : c.now;
    if (lines.size() < 3 || lines[1] != "Server " + adjust::LocalTimeOfDayAt(date.seconds) ||
        lines[2] != "Local  " + adjust::LocalTimeOfDayAt(local)) {
        Fail("Server and Local lines differ from the date and its arrival", Describe(c, lines));
    }
    const std::optional<std::int32_t> correction = adjust::fuzz::ReferenceStrToInt(c.correction);
    if (convertError != !correction.has_value()) {
        Fail("conversion error and correction text disagree", Describe(c, lines));
    }
    if (!correction) {
        if (lines.size() != 3 || !stepper.requests.empty()) {
            Fail("lines or a step after a conversion error", Describe(c, lines));
        }
        return 0;
    }
    const std::int64_t gap =
        Saturated(static_cast<__int128>(*correction) + date.seconds - static_cast<__int128>(local));
    std::optional<long long> logged;
    for (const std::string& line : lines) {
        if (const auto g = GapOf(line)) {
            logged = g;
        }
    }
    if ((gap != 0 || logged) && logged != gap) {
        Fail("the gap line differs from correction + server - local, saturated",
             Describe(c, lines) + "\nwanted " + std::to_string(gap));
    }
    // The reply came at once (no time passed since the request), on a whole
    // second: the step is the gap, to the middle of the server's second.
    const bool steps = (gap >= 3 && gap <= 59) || (gap <= -3 && gap >= -59);
    if (steps != !stepper.requests.empty() ||
        (steps && (stepper.requests.size() != 1 ||
                   stepper.requests[0].offsetMicros != gap * 1'000'000 + 500'000))) {
        Fail("a step other than the gap's", Describe(c, lines));
    }
    return 0;
}
