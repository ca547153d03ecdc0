// source=date on the real program: the time comes from the Date header that
// Python's http.server writes, from an origin whose clock libfaketime shifts,
// reached directly and through real squid and apache proxies. The program
// runs in Tokyo's time zone, so its Server and Local lines must be converted
// from the header's GMT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "dateorigin.h"
#include "proxies.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Tokyo keeps no summer time: its time of day is UTC's plus nine hours.
std::string TokyoTimeOfDay(long long seconds) {
    const long long day = (((seconds + 9 * 3600) % 86400) + 86400) % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", day / 3600, day / 60 % 60, day % 60);
    return text;
}

enum class Path { Direct, Squid, Apache };

struct Row {
    std::string name;
    Path path;
    int shift;           // the origin's clock, seconds ahead of ours
    std::string source;  // the setting's value
};

std::string Skip(const Row& row) {
    if (!DateOrigin::Missing().empty()) {
        return DateOrigin::Missing();
    }
    if (row.path == Path::Squid && Proxy::Program(Proxy::Kind::Squid).empty()) {
        return "squid is not installed (Debian package squid)";
    }
    if (row.path == Path::Apache && Proxy::Program(Proxy::Kind::Apache).empty()) {
        return "apache2 is not installed (Debian package apache2-bin)";
    }
    return {};
}

void FetchDate(const Row& row) {
    DateOrigin origin(row.shift);
    ASSERT_TRUE(origin.Up()) << origin.Problem();
    std::optional<Proxy> proxy;
    std::uint16_t port = origin.Port();
    std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/";
    if (row.path != Path::Direct) {
        proxy.emplace(row.path == Path::Squid ? Proxy::Kind::Squid : Proxy::Kind::Apache);
        ASSERT_TRUE(proxy->Up()) << proxy->Problem();
        port = proxy->Port();
        url = ProxiedUrl(origin.Port());
    }
    const std::string settings = SettingsText({{"type", "lan"},
                                               {"proxy", "on"},
                                               {"host", "127.0.0.1"},
                                               {"port", std::to_string(port)},
                                               {"url", url},
                                               {"source", row.source},
                                               {"samples", "1"}});
    ProgramRun run({"-s"}, settings, /*clockSetSucceeds=*/true, {"TZ=Asia/Tokyo"});
    ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
    const int status = row.source == "page"                ? kExitNoTime
                       : row.shift >= 3 && row.shift <= 59 ? kExitSet
                                                           : kExitGapRefused;
    EXPECT_EQ(run.Process().ExitCode(), status) << run.Transcript();

    const auto dates = origin.Dates();
    ASSERT_EQ(dates.size(), 1U) << run.Transcript();
    const DateOrigin::Sent& sent = dates[0];
    // libfaketime shifted the origin's clock, and the reply carried its date.
    const long long realNow = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    const double sinceSent = SecondsBetween(sent.at, SteadyClock::now());
    EXPECT_NEAR(static_cast<double>(sent.seconds - row.shift),
                static_cast<double>(realNow) - sinceSent, 1.5)
        << sent.value;

    if (row.source == "page") {
        EXPECT_THAT(run.Texts(),
                    ElementsAre(kShown, kConnected, kDisconnected, MatchesRegex(kElapsed), kEnding))
            << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        return;
    }

    // The origin sends 0.2 to 0.5 s into a second, so a reply that takes less
    // than half a second to arrive arrives in the second its date names,
    // shifted: the gap is the shift exactly. Only a slower arrival may make it
    // one less; that is allowed, and shown.
    const auto disconnected = run.LineTime(kDisconnected);
    ASSERT_TRUE(disconnected) << run.Transcript();
    const double travel = SecondsBetween(sent.at, *disconnected);
    ExpectSeconds(travel, -0.1, 1.0, "date sent to the program's disconnect");
    int gap = row.shift;
    const std::string gapLine = " 秒のずれがあります";
    if (travel >= 0.45 && run.HasLine(std::to_string(row.shift - 1) + gapLine)) {
        gap = row.shift - 1;
    }
    const bool steps = gap >= 3 && gap <= 59;
    EXPECT_THAT(run.Texts(),
                ElementsAre(kShown, kConnected, kDisconnected, MatchesRegex(kElapsed),
                            "Server " + TokyoTimeOfDay(sent.seconds),
                            "Local  " + TokyoTimeOfDay(sent.seconds - gap),
                            std::to_string(gap) + gapLine, steps ? kSet : kOverAMinute, kEnding))
        << run.Transcript();
    if (steps) {
        ExpectOneStep(run.ClockCalls(), gap);
    } else {
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
    }
}

class DateSource : public ProgramTest {};

TEST_F(DateSource, StepsByTheOriginsDateDirectlyAndThroughSquidAndApache) {
    std::vector<Row> rows = {
        {"direct, +6 s", Path::Direct, 6, "date"},
        {"direct, +70 s", Path::Direct, 70, "date"},
        {"squid, +6 s", Path::Squid, 6, "date"},
        {"squid, +70 s", Path::Squid, 70, "date"},
        {"apache, +6 s", Path::Apache, 6, "DATE"},
        {"apache, +70 s", Path::Apache, 70, "date"},
        // Without source=date the reply is read as a time page, which this
        // one is not.
        {"direct, +6 s, source=page", Path::Direct, 6, "page"},
    };
    // The rows that can run here run; any that cannot makes the whole case
    // a skipped one, which CI counts as a failure, so a missing proxy never
    // passes unnoticed.
    std::string skipped;
    std::erase_if(rows, [&skipped](const Row& row) {
        const std::string why = Skip(row);
        if (!why.empty()) {
            skipped += "\n" + row.name + ": " + why;
        }
        return !why.empty();
    });
    ForAllAtOnce(rows, FetchDate);
    if (!skipped.empty()) {
        GTEST_SKIP() << "rows that did not run:" << skipped;
    }
}

}  // namespace
}  // namespace e2e
