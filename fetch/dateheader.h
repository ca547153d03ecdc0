// The server's clock as a reply's Date header states it. Every origin server
// that has a clock sends one, so any web server can serve as a time source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace adjust {

// One field line of a reply's header block.
struct HeaderField {
    std::string_view value;  // without the whitespace around it
    std::size_t begin = 0;   // the line's bytes in the reply: [begin, end)
    std::size_t end = 0;
};

// What a reply says about the server's time.
struct ReplyDate {
    enum class Kind {
        Found,       // `seconds` is the server's instant
        Missing,     // no complete header block, no Date field in it, or a
                     // reply the proxy made itself (net/proxyreply.h)
        Unparsable,  // a Date value that is no HTTP date, or two that differ
        Cached,      // an Age field other than 0: the date is as old as the copy
    };
    Kind kind = Kind::Missing;
    std::int64_t seconds = 0;  // since the epoch, UTC
    HeaderField field;         // the (first) Date field, when found
};

// The next field named `name` (ASCII letters compared without regard to case)
// at or after byte `from` of the reply's header block, or nothing. The block
// is the lines after an "HTTP/" status line up to the first empty line; a
// reply without that empty line has no block at all, so nothing of a body,
// nor of a reply that is no HTTP reply, is ever taken for a header. Lines
// end with LF, with or without CR before it.
std::optional<HeaderField> FindHeaderField(std::string_view reply, std::string_view name,
                                           std::size_t from = 0);

// Whether the reply has a complete header block: an "HTTP/" status line and
// the empty line that ends the fields after it.
bool HasHeaderBlock(std::string_view reply);

// One past the LF of the empty line that ends the reply's header block, or
// nothing when it has no complete block.
std::optional<std::size_t> HeaderBlockEnd(std::string_view reply);

// An HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
// Names are English whatever the process's locale. The first and the last
// form take a year of four digits only. A two-digit year is the latest year
// with those digits that lies at most 50 years after the year of
// `nowSeconds`, or the one a hundred years earlier when the date would then
// be more than 50 years after the instant `nowSeconds` (HTTP's rule: such a
// date is in the past century). Seconds may be 60 (a leap second),
// read as 59: the POSIX clock that the date is compared with repeats that
// second. Nothing but the date may stand in `value`, and the date must exist
// (no 31 February). Returns seconds since the epoch, UTC; the years 0000 to
// 9999 keep it far from any overflow.
std::optional<std::int64_t> ParseHttpDate(std::string_view value, std::int64_t nowSeconds);

// The server's instant from the reply's header block. All Date fields must
// agree; an Age field whose value is not 0 marks a copy from a cache. A reply
// the proxy made itself (ProxysOwnReply: 407, 502, 503, 504), with its own
// clock in its Date, gives Missing.
ReplyDate FindReplyDate(std::string_view reply, std::int64_t nowSeconds);

// The time of day "HH:MM:SS" of `seconds` in this system's local time zone.
std::string LocalTimeOfDayAt(std::int64_t seconds);

}  // namespace adjust
