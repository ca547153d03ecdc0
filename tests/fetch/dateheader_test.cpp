/*
 * Runs tables of inputs through the functions that turn a raw HTTP reply into an instant: finding
 * the Date field in the header block, parsing its text into seconds since 1970 UTC, and showing
 * such an instant as a local time of day. The present instant is passed in as an argument, so rows
 * with two-digit years give the same result whenever the tests run. The rows lean on two shared
 * constants, and changing either one means changing the date strings that go with it. Checks in
 * the loops are EXPECTs under SCOPED_TRACE, so a failing row is named and the later rows still
 * run.
 */
#include "fetch/dateheader.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/timezone.h"

namespace adjust {
namespace {

// 2026-01-01 00:00:00 UTC: the "now" that two-digit years are read against.
constexpr std::int64_t kNow2026 = 1'767'225'600;
// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::int64_t kExample = 784'111'777;

// The day name has to be a real one but need not fit the date: 16 Nov 1994 was a Wednesday, and
// the row calling it "Sun" must still parse. For two-digit years the limit is an instant: with now
// at 2026-01-01 00:00:00, "01-Jan-76 00:00:00" lies exactly on it and stays 2076, while one second
// later becomes 1976.
TEST(ParseHttpDate, ReadsTheThreeFormsOfAnHttpDate) {
    struct Row {
        const char* value;
        std::int64_t seconds;
    };
    const Row rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
        {"Sun Nov  6 08:49:37 1994", kExample},
        {"Sun Nov 16 08:49:37 1994", kExample + 10 * 86400},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1'709'251'199},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},  // timegm's error value, yet a date
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799},
        {"Sat, 01 Jan 0000 00:00:00 GMT", -62'167'219'200},
        // A two-digit year is at most 50 years ahead of now (2026).
        {"Wednesday, 01-Jan-76 00:00:00 GMT", 3'345'062'400},
        {"Saturday, 01-Jan-77 00:00:00 GMT", 220'924'800},
        {"Thursday, 01-Jan-26 00:00:00 GMT", kNow2026},
        // More than 50 years ahead by the instant, though not by the year.
        {"Thursday, 01-Jan-76 00:00:01 GMT", 189'302'401},
        {"Wednesday, 01-Dec-76 00:00:00 GMT", 218'246'400},
        // A leap second reads as the second the POSIX clock repeats.
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1'483'228'799},
        {"Saturday, 31-Dec-16 23:59:60 GMT", 1'483'228'799},
        {"Sat Dec 31 23:59:60 2016", 1'483'228'799},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // Comparing optionals keeps a refusal apart from an instant of -1, which is the proper
        // result for the last second of 1969.
        EXPECT_EQ(ParseHttpDate(row.value, kNow2026), std::optional<std::int64_t>(row.seconds));
    }
}

// Near the calendar's ends the 50-year rule would name years it does not
// hold: past 9999, or before 0000 (also when the year is taken a century
// back for an instant past the limit). Those dates are refused.
TEST(ParseHttpDate, ATwoDigitYearNeverLeavesTheYears0000To9999) {
    // The limit is 9980 plus 50 years, 10030-06-01. Year 45 would be 10045, past it, and goes back
    // a century to 9945. Year 99 is 9999 and fits. Year 10 is 10010, inside the limit, so it is
    // not moved back and is refused.
    constexpr std::int64_t kNow9980 = 252'784'281'600;  // 9980-06-01
    // Here the limit is 0080-06-01. Year 75 stays 0075, 45 years ahead, but 31 December 80 lies
    // past the limit, and the century taken off leaves no year the calendar holds.
    constexpr std::int64_t kNow0030 = -61'207'401'600;  // 0030-06-01
    struct Row {
        std::int64_t now;
        const char* value;
        // Empty means the date is refused outright, not moved to the nearest year that fits.
        std::optional<std::int64_t> seconds;
    };
    const Row rows[] = {
        {kNow9980, "Monday, 01-Jan-45 00:00:00 GMT", 251'666'697'600},
        {kNow9980, "Friday, 31-Dec-99 23:59:59 GMT", 253'402'300'799},
        {kNow9980, "Monday, 01-Jan-10 00:00:00 GMT", std::nullopt},  // 10010
        {kNow0030, "Tuesday, 01-Jan-30 00:00:00 GMT", -61'220'448'000},
        {kNow0030, "Tuesday, 01-Jan-75 00:00:00 GMT", -59'800'377'600},
        {kNow0030, "Monday, 01-Jan-90 00:00:00 GMT", std::nullopt},   // -10
        {kNow0030, "Tuesday, 31-Dec-80 00:00:00 GMT", std::nullopt},  // past the limit: -20
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(ParseHttpDate(row.value, row.now), row.seconds);
    }
}

// The whole value must match one of the three forms: a correct date followed by extra text is
// refused, as is a form that borrows another's zone or year width. Second 60 is accepted in the
// table of valid dates, so 61 marks the upper bound here.
TEST(ParseHttpDate, RefusesWhatIsNoHttpDate) {
    const char* const values[] = {
        "",
        "Sun, 06 Nov 1994 08:49:37",        // no zone
        "Sun, 06 Nov 1994 08:49:37 UTC",    // HTTP dates are GMT
        "Sun, 06 Nov 1994 08:49:37 +0000",  // mail's zone form
        "Sun, 06 Nov 1994 08:49:37 GMT x",  // something after the date
        "Sun, 06 Nov 19945 08:49:37 GMT",   // a fifth year digit
        "Sun, 31 Nov 1994 08:49:37 GMT",    // no 31 November
        "Wed, 29 Feb 2023 08:49:37 GMT",    // no leap year
        "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:37 GMT",
        "Sun, 06 Nov 1994 08:49:61 GMT",
        "Son, 06 Nov 1994 08:49:37 GMT",   // no day name
        "Sun, 06 11月 1994 08:49:37 GMT",  // a month name of another locale
        "1994-11-06T08:49:37Z", "784111777",
        "Sunday, 06-Nov-1994 08:49:37 GMT",  // RFC 850 with a four-digit year
        "Sun Nov  6 08:49:37 1994 GMT",      // asctime takes no zone
        // The preferred and the asctime form take four-digit years only.
        "Sun, 06 Nov 94 08:49:37 GMT", "Sun, 06 Nov 994 08:49:37 GMT", "Sun Nov  6 08:49:37 94",
        "Sun, 31 Dec 2016 23:59:61 GMT",  // no second 61
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        EXPECT_EQ(ParseHttpDate(value, kNow2026), std::nullopt);
    }
}

// Each field in `headers` must bring its own line end. The "\r\n" added after them then forms the
// empty line that closes the block; without the field's own line end it would merely finish that
// field, and the body would follow with no block end.
std::string WithHeaders(const std::string& headers, const std::string& body = "<p>hello</p>") {
    return "HTTP/1.1 200 OK\r\nServer: test\r\n" + headers + "\r\n" + body;
}

// A 502, 503 or 504 counts as Missing even with a readable Date. Repeated Date fields are compared
// by instant, not by text, so an IMF and an RFC 850 form of the same second agree. One Age field
// that is not 0 is enough for Cached, even after an "Age: 0".
TEST(FindReplyDate, TakesTheDateFromTheHeaderBlockOnly) {
    using Kind = ReplyDate::Kind;
    const std::string date = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    // One second later than `date`, the smallest difference that must make two fields disagree.
    const std::string later = "Date: Sun, 06 Nov 1994 08:49:38 GMT\r\n";
    struct Row {
        const char* name;
        std::string reply;
        Kind kind;
    };
    // Every Found row has to carry the instant kExample, in whatever form, because the loop
    // compares against that one value.
    const Row rows[] = {
        {"one Date field", WithHeaders(date), Kind::Found},
        {"last field", "HTTP/1.0 200 OK\r\nServer: x\r\n" + date + "\r\n", Kind::Found},
        {"name in lower case", WithHeaders("date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), Kind::Found},
        {"name in upper case", WithHeaders("DATE:Sun, 06 Nov 1994 08:49:37 GMT\r\n"), Kind::Found},
        {"blanks and tabs around the value",
         WithHeaders("Date: \t Sun, 06 Nov 1994 08:49:37 GMT \t\r\n"), Kind::Found},
        {"bare LF line ends",
         "HTTP/1.0 200 OK\nServer: x\nDate: Sun, 06 Nov 1994 08:49:37 GMT\n\nbody", Kind::Found},
        {"obsolete form", WithHeaders("Date: Sun Nov  6 08:49:37 1994\r\n"), Kind::Found},
        {"two fields that agree", WithHeaders(date + "Date: Sunday, 06-Nov-94 08:49:37 GMT\r\n"),
         Kind::Found},
        {"Age 0", WithHeaders("Age: 0\r\n" + date), Kind::Found},
        {"Age in the body", WithHeaders(date, "Age: 100\r\n"), Kind::Found},

        {"no Date field", WithHeaders("Content-Type: text/html\r\n"), Kind::Missing},
        {"Date only in the body",
         WithHeaders("Content-Type: text/html\r\n", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
         Kind::Missing},
        {"a body saying Date: before a reply without headers",
         "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nHTTP/1.0 200 OK\r\n" + date + "\r\n",
         Kind::Missing},
        {"header block never ends", "HTTP/1.0 200 OK\r\n" + date, Kind::Missing},
        {"empty reply", "", Kind::Missing},
        {"Date in the status line", "HTTP/1.0 200 Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
         Kind::Missing},
        {"blank before the colon", WithHeaders("Date : Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
         Kind::Missing},
        {"continuation line", WithHeaders("X-Note: a\r\n Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
         Kind::Missing},
        {"other names", WithHeaders("X-Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nDates: x\r\n"),
         Kind::Missing},

        {"no HTTP date", WithHeaders("Date: yesterday\r\n"), Kind::Unparsable},
        {"empty value", WithHeaders("Date:\r\n"), Kind::Unparsable},
        {"two fields that differ", WithHeaders(date + later), Kind::Unparsable},
        {"second field unreadable", WithHeaders(date + "Date: soon\r\n"), Kind::Unparsable},

        // A gateway's own error reply carries the gateway's clock.
        {"502 from a proxy", "HTTP/1.0 502 Bad Gateway\r\n" + date + "\r\n", Kind::Missing},
        {"503", "HTTP/1.1 503 Service Unavailable\r\n" + date + "\r\n", Kind::Missing},
        {"504, bare LF", "HTTP/1.1 504 Gateway Timeout\n" + date + "\n", Kind::Missing},
        {"500 is the server's own", "HTTP/1.1 500 Oops\r\n" + date + "\r\n", Kind::Found},
        {"501", "HTTP/1.1 501 Not Implemented\r\n" + date + "\r\n", Kind::Found},
        {"5020 is no 502", "HTTP/1.1 5020 x\r\n" + date + "\r\n", Kind::Found},

        {"Age above 0", WithHeaders(date + "Age: 5\r\n"), Kind::Cached},
        {"Age in lower case before Date", WithHeaders("age: 1\r\n" + date), Kind::Cached},
        {"Age that is no number", WithHeaders(date + "Age: soon\r\n"), Kind::Cached},
        // No age given is no proof of a fresh reply.
        {"empty Age", WithHeaders(date + "Age:\r\n"), Kind::Cached},
        {"Age of blanks only", WithHeaders("Age: \t \r\n" + date), Kind::Cached},
        {"second Age above 0", WithHeaders(date + "Age: 0\r\nAge: 7\r\n"), Kind::Cached},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ReplyDate found = FindReplyDate(row.reply, kNow2026);
        EXPECT_EQ(found.kind, row.kind);
        // For the other kinds the test asks nothing of `seconds` or `field`.
        if (row.kind == Kind::Found) {
            EXPECT_EQ(found.seconds, kExample);
            // The field's bytes: its whole line, line end included.
            const std::string line =
                row.reply.substr(found.field.begin, found.field.end - found.field.begin);
            // Testing for "\n" alone covers both CRLF and bare LF line ends.
            EXPECT_TRUE(line.ends_with("\n")) << line;
            // Compares five characters, through the colon, without regard to case: the rows
            // include "date:" and "DATE:" with no blank after it.
            EXPECT_EQ(strncasecmp(line.c_str(), "date:", 5), 0) << line;
        }
    }
}

// A block needs both a status line at the start and an empty line at the end; what follows the
// empty line does not matter.
TEST(HasHeaderBlock, OnlyWhenTheFieldsEndWithTheEmptyLine) {
    EXPECT_TRUE(HasHeaderBlock("HTTP/1.0 200 OK\r\nDate: x\r\n\r\n"));
    EXPECT_TRUE(HasHeaderBlock("HTTP/1.0 200 OK\nDate: x\n\nbody"));
    // No fields at all is still a complete block.
    EXPECT_TRUE(HasHeaderBlock("HTTP/1.0 200 OK\r\n\r\n"));
    // The last CRLF only ends the Date line, so the empty line has not come yet.
    EXPECT_FALSE(HasHeaderBlock("HTTP/1.0 200 OK\r\nDate: x\r\n"));
    EXPECT_FALSE(HasHeaderBlock("HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49"));
    // The empty line is there, but the text does not start with a status line.
    EXPECT_FALSE(HasHeaderBlock("Date: x\r\n\r\n"));
    EXPECT_FALSE(HasHeaderBlock(""));
}

// The offset must be the one in force at the given instant, not a fixed one per zone. New York is
// at -5 h for kExample, 08:49:37 to 03:49:37, but at -4 h thirty days earlier, giving 04:49:37.
// Kolkata covers an offset that is not a whole number of hours.
TEST(LocalTimeOfDayAt, ConvertsThroughTheSystemsTimeZoneData) {
    struct Row {
        const char* zone;
        std::int64_t seconds;
        const char* local;
    };
    const Row rows[] = {
        {"UTC", kExample, "08:49:37"},
        {"Asia/Tokyo", kExample, "17:49:37"},
        {"Asia/Tokyo", 253'402'300'799, "08:59:59"},              // into the year 10000
        {"America/New_York", kExample, "03:49:37"},               // standard time since 30 Oct 1994
        {"America/New_York", kExample - 30 * 86400, "04:49:37"},  // summer time
        {"Asia/Kolkata", kExample, "14:19:37"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.zone) + " " + std::to_string(row.seconds));
        // Built before the call and kept for the whole pass, so that the conversion runs under
        // this row's zone.
        const test::ScopedTimeZone zone(row.zone);
        EXPECT_EQ(LocalTimeOfDayAt(row.seconds), row.local);
    }
}

}  // namespace
}  // namespace adjust
