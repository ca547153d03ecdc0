#include "fetch/dateheader.h"

#include <locale.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "net/proxyreply.h"
#include "platform/ascii.h"

namespace adjust {

namespace {

// Every instant here is a 64-bit count of seconds, and so is time_t: none is
// ever cut short on its way to the C library.
static_assert(sizeof(time_t) >= sizeof(std::int64_t));

bool IsFieldSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view TrimFieldSpace(std::string_view text) {
    while (!text.empty() && IsFieldSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsFieldSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Where the header block's field lines start and where its closing empty line
// starts, or nothing when the reply has no complete header block.
struct Block {
    std::size_t begin;
    std::size_t end;
};

std::optional<Block> HeaderBlock(std::string_view reply) {
    if (!reply.starts_with("HTTP/")) {
        return std::nullopt;
    }
    const std::size_t statusEnd = reply.find('\n');
    if (statusEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t begin = statusEnd + 1;
    for (std::size_t pos = begin; pos < reply.size();) {
        const std::size_t lf = reply.find('\n', pos);
        if (lf == std::string_view::npos) {
            break;
        }
        const std::size_t textEnd = lf > pos && reply[lf - 1] == '\r' ? lf - 1 : lf;
        if (textEnd == pos) {
            return Block{begin, pos};
        }
        pos = lf + 1;
    }
    return std::nullopt;  // the block never ends: cut short, or no HTTP reply
}

// The "C" locale, so that day and month names are the English ones that HTTP
// uses whatever locale the program runs in. Made once and kept for the run.
locale_t CLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

struct DateForm {
    const char* format;
    bool twoDigitYear;
    // Which blank-separated word of the value holds a four-digit year
    // (from the end when negative); unused for a two-digit year.
    int yearWord;
};

// In the order of how common they are. A blank in a format matches any run
// of white space, so the asctime form's "Nov  6" needs no form of its own.
constexpr DateForm kDateForms[] = {
    {"%a, %d %b %Y %H:%M:%S GMT", false, 3},  // IMF-fixdate
    {"%A, %d-%b-%y %H:%M:%S GMT", true, 0},   // RFC 850
    {"%a %b %e %H:%M:%S %Y", false, -1},      // asctime, always UTC
};

// The value's words, split at runs of blanks and tabs.
std::vector<std::string_view> Words(std::string_view value) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = value.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(value.find_first_of(" \t", start), value.size());
        words.push_back(value.substr(start, end - start));
        pos = end;
    }
    return words;
}

// strptime's %Y takes any number of digits: "94" would be the year 94.
bool YearHasFourDigits(std::string_view value, int yearWord) {
    const std::vector<std::string_view> words = Words(value);
    const auto count = static_cast<int>(words.size());
    const int index = yearWord < 0 ? count + yearWord : yearWord;
    if (index < 0 || index >= count) {
        return false;
    }
    const std::string_view year = words[static_cast<std::size_t>(index)];
    return year.size() == 4 && year.find_first_not_of("0123456789") == std::string_view::npos;
}

// The instant of `fields` (UTC), or nothing when they name no existing
// date and time: timegm rolls a day that does not exist (31 Nov, 25:00) into
// another one, so the fields must come back unchanged.
std::optional<std::int64_t> InstantOf(const tm& fields) {
    tm normal = fields;
    normal.tm_isdst = 0;
    const time_t seconds = timegm(&normal);
    tm back{};
    if (gmtime_r(&seconds, &back) == nullptr || back.tm_year != fields.tm_year ||
        back.tm_mon != fields.tm_mon || back.tm_mday != fields.tm_mday ||
        back.tm_hour != fields.tm_hour || back.tm_min != fields.tm_min ||
        back.tm_sec != fields.tm_sec) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(seconds);
}

// Fifty years after `nowSeconds`, the same day and time of day (29 February
// becomes 1 March in a year that has none).
std::optional<std::int64_t> FiftyYearsAfter(std::int64_t nowSeconds) {
    const auto now = static_cast<time_t>(nowSeconds);
    tm later{};
    if (gmtime_r(&now, &later) == nullptr) {
        return std::nullopt;
    }
    later.tm_year += 50;
    later.tm_isdst = 0;
    return static_cast<std::int64_t>(timegm(&later));
}

// The latest year ending in `twoDigits` that is at most 50 years after
// `nowYear`.
long long YearFromTwoDigits(int twoDigits, long long nowYear) {
    const long long limit = nowYear + 50;
    return limit - (((limit - twoDigits) % 100) + 100) % 100;
}

}  // namespace

std::optional<HeaderField> FindHeaderField(std::string_view reply, std::string_view name,
                                           std::size_t from) {
    const std::optional<Block> block = HeaderBlock(reply);
    if (!block) {
        return std::nullopt;
    }
    for (std::size_t pos = block->begin; pos < block->end;) {
        // Every line before the block's end ends with LF.
        const std::size_t lf = reply.find('\n', pos);
        const std::size_t next = lf + 1;
        std::string_view line = reply.substr(pos, lf - pos);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        // No blank may stand between a field's name and its colon; a line
        // starting with a blank continues a field and names none.
        const std::size_t colon = line.find(':');
        if (pos >= from && colon != std::string_view::npos &&
            EqualsIgnoringAsciiCase(line.substr(0, colon), name)) {
            return HeaderField{TrimFieldSpace(line.substr(colon + 1)), pos, next};
        }
        pos = next;
    }
    return std::nullopt;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view value, std::int64_t nowSeconds) {
    const locale_t c = CLocale();
    if (c == static_cast<locale_t>(nullptr)) {
        return std::nullopt;
    }
    const std::string text(value);
    for (const DateForm& form : kDateForms) {
        tm fields{};
        const char* end = strptime_l(text.c_str(), form.format, &fields, c);
        if (end == nullptr || *end != '\0') {
            continue;
        }
        if (!form.twoDigitYear && !YearHasFourDigits(value, form.yearWord)) {
            return std::nullopt;
        }
        // A leap second: the POSIX clock shows its instant as :59 once more.
        if (fields.tm_sec == 60) {
            fields.tm_sec = 59;
        }
        if (!form.twoDigitYear) {
            return InstantOf(fields);
        }
        // strptime put the digits into 1969..2068; only they count.
        const int twoDigits = fields.tm_year % 100;
        const auto now = static_cast<time_t>(nowSeconds);
        tm today{};
        const std::optional<std::int64_t> limit = FiftyYearsAfter(nowSeconds);
        if (gmtime_r(&now, &today) == nullptr || !limit) {
            return std::nullopt;
        }
        long long year = YearFromTwoDigits(twoDigits, today.tm_year + 1900LL);
        if (year < 0 || year > 9999) {
            return std::nullopt;
        }
        fields.tm_year = static_cast<int>(year - 1900);
        std::optional<std::int64_t> instant = InstantOf(fields);
        if (instant && *instant > *limit) {
            year -= 100;
            if (year < 0) {
                return std::nullopt;
            }
            fields.tm_year = static_cast<int>(year - 1900);
            instant = InstantOf(fields);
        }
        return instant;
    }
    return std::nullopt;
}

bool HasHeaderBlock(std::string_view reply) {
    return HeaderBlock(reply).has_value();
}

std::optional<std::size_t> HeaderBlockEnd(std::string_view reply) {
    const std::optional<Block> block = HeaderBlock(reply);
    if (!block) {
        return std::nullopt;
    }
    return reply.find('\n', block->end) + 1;
}

ReplyDate FindReplyDate(std::string_view reply, std::int64_t nowSeconds) {
    if (ProxysOwnReply(reply) != ProxysOwn::No) {
        return {};
    }
    for (auto age = FindHeaderField(reply, "Age"); age;
         age = FindHeaderField(reply, "Age", age->end)) {
        if (age->value.empty() || age->value.find_first_not_of('0') != std::string_view::npos) {
            return {ReplyDate::Kind::Cached, 0, *age};
        }
    }
    const std::optional<HeaderField> first = FindHeaderField(reply, "Date");
    if (!first) {
        return {};
    }
    const std::optional<std::int64_t> seconds = ParseHttpDate(first->value, nowSeconds);
    if (!seconds) {
        return {ReplyDate::Kind::Unparsable, 0, *first};
    }
    // Date names one instant; fields that disagree leave no way to tell
    // which one the server's clock gave.
    for (auto other = FindHeaderField(reply, "Date", first->end); other;
         other = FindHeaderField(reply, "Date", other->end)) {
        if (ParseHttpDate(other->value, nowSeconds) != seconds) {
            return {ReplyDate::Kind::Unparsable, 0, *other};
        }
    }
    return {ReplyDate::Kind::Found, *seconds, *first};
}

std::string LocalTimeOfDayAt(std::int64_t seconds) {
    tm local{};
    const auto instant = static_cast<time_t>(seconds);
    if (localtime_r(&instant, &local) == nullptr) {
        // Only an instant beyond the calendar's years gets here: its time of
        // day in UTC, so that the line still has its shape.
        const std::int64_t day = ((seconds % 86400) + 86400) % 86400;
        local.tm_hour = static_cast<int>(day / 3600);
        local.tm_min = static_cast<int>(day / 60 % 60);
        local.tm_sec = static_cast<int>(day % 60);
    }
    char text[16];
    (void)std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min,
                        local.tm_sec);
    return text;
}

}  // namespace adjust
