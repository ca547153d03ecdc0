// The offset to the millisecond. Servers whose clocks run a known fraction
// of a second off ours are read several times each, the readings bounded by
// what they prove, and the program's one step is compared with the true
// offset: how close on a quick path, directly and through squid; on a slow
// symmetric path; never past the truth on a slow or one-sided path; and only
// on what a majority of servers agrees on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "offsetorigin.h"
#include "proxies.h"
#include "support/deadport.h"
#include "support/tlsorigin.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using Origin = OffsetOrigins::Origin;

// The targets hold for the program as built for use. A sanitized build runs
// several times slower: its event loop notices an arrival later, which
// widens each reading by that much, so it is held to looser limits.
constexpr bool kSanitized = ADJUST_E2E_SANITIZED != 0;
constexpr double kWorstMs = kSanitized ? 8.0 : 5.0;

inline const std::string kNoMajority = "過半数のサーバーが一致しないので自動調整しません";

// What one run asked for, against the truth.
struct Outcome {
    std::optional<long long> stepUs;
    std::vector<std::size_t> requests;  // per origin
    double measureSeconds = 0;          // from the start line to the decision
    std::vector<std::string> texts;
    std::string transcript;
    std::string errorText;  // standard error
    int exitCode = -1;
};

// Runs the program unattended with `keys`; `proxyPort` is where its proxy
// setting points (the origins' front port, or squid; 0: no proxy), and the
// requests that the first `count` of `origins` answered are counted.
Outcome RunProgram(OffsetOrigins* origins, std::size_t count, std::uint16_t proxyPort,
                   std::vector<std::pair<std::string, std::string>> keys,
                   const std::vector<std::string>& env = {}) {
    std::vector<std::pair<std::string, std::string>> all = {{"type", "lan"}, {"source", "date"}};
    if (proxyPort != 0) {
        all.insert(all.end(),
                   {{"proxy", "on"}, {"host", "127.0.0.1"}, {"port", std::to_string(proxyPort)}});
    }
    all.insert(all.end(), keys.begin(), keys.end());
    ProgramRun run({"-s"}, SettingsText(all), /*clockSetSucceeds=*/true, env);
    Outcome outcome;
    EXPECT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
    outcome.exitCode = run.Process().ExitCode();
    const std::vector<ClockCall> calls = run.ClockCalls();
    EXPECT_LE(calls.size(), 1U) << run.Transcript();
    if (!calls.empty()) {
        EXPECT_EQ(calls[0].name, "clock_adjtime") << run.Transcript();
        outcome.stepUs = calls[0].offsetUs;
    }
    for (std::size_t i = 0; origins != nullptr && i < count; ++i) {
        outcome.requests.push_back(origins->Requests(i));
    }
    const auto shown = run.LineTime(kShown);
    const auto elapsed = run.LineTime("取得に ", /*prefix=*/true);
    if (shown && elapsed) {
        // The countdown of -s is one second before the fetch starts.
        outcome.measureSeconds = SecondsBetween(*shown, *elapsed) - 1.0;
    }
    outcome.texts = run.Texts();
    outcome.transcript = run.Transcript();
    outcome.errorText = run.Process().ErrorText();
    // An unattended run's status: 0 when the clock was set; no step is 10
    // (no time) or 11 (times refused), which the cases check.
    if (outcome.stepUs) {
        EXPECT_EQ(outcome.exitCode, 0) << run.Transcript();
    }
    if (::testing::Test::HasFailure()) {
        std::printf("%s\n", run.Transcript().c_str());
    }
    return outcome;
}

// Offsets spread over the second, ahead and behind.
long long SpreadOffset(int i) {
    const long long fraction = 13'000 + 50'000LL * i;  // 13 ms .. 963 ms
    return i % 2 == 0 ? 10'000'000 + fraction : -10'000'000 - fraction;
}

struct Errors {
    std::mutex mutex;
    std::vector<double> ms;
    std::vector<double> seconds;  // how long each measurement took
    void Add(double error, double took = 0) {
        std::lock_guard lock(mutex);
        ms.push_back(error);
        seconds.push_back(took);
    }
    double MeanSeconds() const {
        double sum = 0;
        for (const double took : seconds) {
            sum += took;
        }
        return seconds.empty() ? 0 : sum / static_cast<double>(seconds.size());
    }
    void Report(const std::string& what, double meanLimit, double worstLimit) {
        double sum = 0;
        double worst = 0;
        for (const double error : ms) {
            sum += std::abs(error);
            worst = std::max(worst, std::abs(error));
        }
        const double mean = ms.empty() ? 0 : sum / static_cast<double>(ms.size());
        std::printf("%s: mean error %.2f ms, worst %.2f ms over %zu runs\n", what.c_str(), mean,
                    worst, ms.size());
        EXPECT_LE(mean, meanLimit) << what;
        EXPECT_LE(worst, worstLimit) << what;
    }
};

// A row of the quick and the slow symmetric path: one server at the row's
// offset, read with the default samples of source=date.
struct PathRow {
    std::string name;
    long long offsetUs;
};

enum class Path { Direct, Squid, Https };

void MeasureQuickPaths(Path path, int rows, double meanLimitMs, double worstLimitMs,
                       std::chrono::milliseconds eachWay) {
    std::vector<PathRow> table;
    for (int i = 0; i < rows; ++i) {
        table.push_back({"offset " + std::to_string(SpreadOffset(i)) + " us", SpreadOffset(i)});
    }
    Errors errors;
    const auto measure = [&](const PathRow& row) {
        Outcome outcome;
        if (path == Path::Https) {
            const std::string dir = adjust::test::TestCertificates();
            const long long offset = row.offsetUs;
            adjust::test::TlsOrigin origin({dir + "/good.pem", dir + "/good.key", true,
                                            [offset] { return OffsetReply(offset); }});
            outcome =
                RunProgram(nullptr, 0, 0,
                           {{"url", "https://localhost:" + std::to_string(origin.Port()) + "/"}},
                           {"SSL_CERT_FILE=" + dir + "/ca.pem"});
            outcome.requests.push_back(origin.Visits().size());
        } else {
            OffsetOrigins origins({Origin{row.offsetUs, eachWay, eachWay}});
            std::optional<Proxy> squid;
            std::uint16_t port = origins.FrontPort();
            if (path == Path::Squid) {
                squid.emplace(Proxy::Kind::Squid);
                ASSERT_TRUE(squid->Up()) << squid->Problem();
                port = squid->Port();
            }
            outcome = RunProgram(&origins, 1, port, {{"url", origins.Url(0)}});
        }
        ASSERT_TRUE(outcome.stepUs);
        const double error = static_cast<double>(*outcome.stepUs - row.offsetUs) / 1000.0;
        std::printf("%s: step %lld us, error %+.2f ms, %zu requests, %.2f s\n", row.name.c_str(),
                    *outcome.stepUs, error, outcome.requests[0], outcome.measureSeconds);
        if (std::abs(error) > worstLimitMs) {
            std::printf("%s\n", outcome.transcript.c_str());
        }
        EXPECT_LE(outcome.requests[0], 8U);
        // Inside the unattended watchdog of 10 s, with room for the step.
        EXPECT_LE(outcome.measureSeconds, 8.0);
        errors.Add(error, outcome.measureSeconds);
    };
    for (std::size_t first = 0; first < table.size(); first += 5) {
        const std::vector<PathRow> batch(
            table.begin() + static_cast<std::ptrdiff_t>(first),
            table.begin() + static_cast<std::ptrdiff_t>(std::min(first + 5, table.size())));
        ForAllAtOnce(batch, measure);
    }
    ASSERT_EQ(errors.ms.size(), table.size());
    const std::string what = (path == Path::Squid   ? "through squid, "
                              : path == Path::Https ? "https, "
                                                    : "direct, ") +
                             std::to_string(2 * eachWay.count()) + " ms round trip";
    errors.Report(what, meanLimitMs, worstLimitMs);
    std::printf("%s: measured in %.2f s on average\n", what.c_str(), errors.MeanSeconds());
    if (eachWay.count() == 0) {
        EXPECT_LE(errors.MeanSeconds(), 5.0) << what;
    }
}

class Measure : public ProgramTest {};

// Eight readings of a clock shown in whole seconds: the first finds the
// second, each of the seven others halves the interval, which so ends about
// 1 s / 128 = 7.8 ms wide; its centre then lies on average a quarter of that,
// 1.95 ms, from the truth, and at most half, 3.9 ms. The limits on the mean
// leave room for the spread of a few runs around that.
TEST_F(Measure, AQuickPathGivesTheOffsetWithinAFewMilliseconds) {
    MeasureQuickPaths(Path::Direct, 20, kSanitized ? 3.5 : 2.8, kWorstMs, 0ms);
}

TEST_F(Measure, ThroughSquidTheOffsetIsAsClose) {
    ASSERT_FALSE(Proxy::Program(Proxy::Kind::Squid).empty())
        << "squid is not installed (Debian package squid)";
    MeasureQuickPaths(Path::Squid, 10, kSanitized ? 4.0 : 3.2, kWorstMs, 0ms);
}

// Each reading its own TLS connection, the handshake before the request.
TEST_F(Measure, OverHttpsTheOffsetIsAsClose) {
    MeasureQuickPaths(Path::Https, 10, kSanitized ? 4.0 : 3.2, kWorstMs, 0ms);
}

TEST_F(Measure, ASymmetricPathOf200MsCostsLittle) {
    MeasureQuickPaths(Path::Direct, 10, 10.0, 25.0, 100ms);
}

// A server slow to answer, or a path that holds the reply or the request: the
// readings still hold the truth, and the step is never larger than it.
TEST_F(Measure, ASlowServerOrAOneSidedPathNeverOvershoots) {
    struct Row {
        std::string name;
        long long offsetUs;
        std::chrono::milliseconds beforeRead, afterRead;
    };
    const std::vector<Row> rows = {
        {"reply held 0.9 s, ahead", 10'400'000, 0ms, 900ms},
        {"reply held 0.9 s, behind", -10'400'000, 0ms, 900ms},
        {"request held 0.9 s, ahead", 10'600'000, 900ms, 0ms},
        {"request held 0.9 s, behind", -10'600'000, 900ms, 0ms},
        {"server takes 3 s, ahead", 20'250'000, 1500ms, 1500ms},
        {"reply held 3 s, behind", -20'750'000, 0ms, 3000ms},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        OffsetOrigins origins({Origin{row.offsetUs, row.beforeRead, row.afterRead}});
        const Outcome outcome =
            RunProgram(&origins, 1, origins.FrontPort(), {{"url", origins.Url(0)}});
        EXPECT_LE(outcome.requests[0], 8U);
        if (outcome.stepUs) {
            std::printf("%s: step %lld us for %lld us\n", row.name.c_str(), *outcome.stepUs,
                        row.offsetUs);
            // The same side as the truth, and not past it.
            if (row.offsetUs > 0) {
                EXPECT_GT(*outcome.stepUs, 0);
                EXPECT_LE(*outcome.stepUs, row.offsetUs);
            } else {
                EXPECT_LT(*outcome.stepUs, 0);
                EXPECT_GE(*outcome.stepUs, row.offsetUs);
            }
        }
        EXPECT_LE(outcome.measureSeconds, 9.0);
    });
}

TEST_F(Measure, AFalseServerAmongThreeIsNamedAndTheTruthStands) {
    struct Row {
        std::string name;
        std::vector<long long> offsetsUs;
        std::optional<long long> truthUs;  // nothing: no step
        std::vector<std::size_t> falseOnes;
    };
    const long long truth = 7'321'000;
    const std::vector<Row> rows = {
        {"the liar first", {truth + 40'000'000, truth, truth}, truth, {1}},
        {"the liar second", {truth, truth + 40'000'000, truth}, truth, {2}},
        {"the liar third", {truth, truth, truth + 40'000'000}, truth, {3}},
        {"two liars that disagree",
         {truth + 40'000'000, truth, truth - 25'000'000},
         std::nullopt,
         {}},
    };
    // Behind one proxy, and read directly, each server where its url points.
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "through a proxy");
        Errors errors;
        ForAllAtOnce(rows, [&errors, direct](const Row& row) {
            std::vector<Origin> table;
            for (const long long offset : row.offsetsUs) {
                table.push_back({offset, 0ms, 0ms});
            }
            OffsetOrigins origins(table);
            const Outcome outcome = RunProgram(
                &origins, 3, direct ? 0 : origins.FrontPort(),
                {{"url", origins.Url(0)}, {"url2", origins.Url(1)}, {"url3", origins.Url(2)}});
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_LE(outcome.requests[i], 8U) << i;
                EXPECT_GE(outcome.requests[i], 1U) << i;
            }
            for (std::size_t i = 0; i < 3; ++i) {
                // Every server has its line with its offset.
                EXPECT_THAT(outcome.texts,
                            Contains(HasSubstr("サーバー " + std::to_string(i + 1) + " (" +
                                               origins.Url(i) + ") のずれ ")));
            }
            for (const std::size_t number : row.falseOnes) {
                EXPECT_THAT(outcome.texts, Contains("サーバー " + std::to_string(number) + " (" +
                                                    origins.Url(number - 1) +
                                                    ") は他のサーバーと合わないので使いません"));
            }
            if (!row.truthUs) {
                EXPECT_FALSE(outcome.stepUs);
                EXPECT_THAT(outcome.texts, Contains(kNoMajority));
                // Times were read, and no step made of them.
                EXPECT_EQ(outcome.exitCode, 11);
                // An unattended run says so on standard error too.
                EXPECT_EQ(outcome.errorText,
                          "過半数のサーバーの時刻が一致しないので、時刻を合わせずに終了します\n");
                return;
            }
            ASSERT_TRUE(outcome.stepUs);
            EXPECT_THAT(outcome.texts, Contains("7 秒のずれがあります"));
            const double error = static_cast<double>(*outcome.stepUs - *row.truthUs) / 1000.0;
            std::printf("%s: error %+.2f ms\n", row.name.c_str(), error);
            errors.Add(error);
        });
        errors.Report(
            std::string("three servers, one false, ") + (direct ? "direct" : "behind a proxy"),
            kWorstMs, kWorstMs);
    }
}

// A server that refuses the connection raises no disconnect: its part ends
// at once, with its error in its line, and the others decide as before,
// long before the measurement's deadline.
TEST_F(Measure, ARefusingServerEndsItsPartAtOnce) {
    const long long truth = 7'321'000;
    OffsetOrigins origins({Origin{truth, 0ms, 0ms}, Origin{truth, 0ms, 0ms}});
    adjust::test::DeadPort dead;
    ASSERT_NE(dead.Port(), 0);
    const std::string refusing = "http://127.0.0.1:" + std::to_string(dead.Port()) + "/";
    const Outcome outcome = RunProgram(
        &origins, 2, 0, {{"url", origins.Url(0)}, {"url2", origins.Url(1)}, {"url3", refusing}});
    EXPECT_THAT(outcome.texts, Contains("サーバー 3 (" + refusing +
                                        ") から時刻を読めませんでした: 非同期ソケットエラー 111"));
    ASSERT_TRUE(outcome.stepUs);
    EXPECT_LE(std::abs(static_cast<double>(*outcome.stepUs - truth)) / 1000.0, kWorstMs);
    // The measurement's own count, from its start: the last reading leaves
    // by 7.8 s, and only a server still awaited would hold it to the 8.5 s
    // deadline.
    const auto took = std::find_if(outcome.texts.begin(), outcome.texts.end(),
                                   [](const std::string& t) { return t.rfind("取得に ", 0) == 0; });
    ASSERT_NE(took, outcome.texts.end());
    EXPECT_LT(std::stoi(took->substr(std::string("取得に ").size())), 8400) << *took;
}

// A proxy that asks for a login answers with its own clock: no reading, one
// request, and the run says why, as a single fetch does.
TEST_F(Measure, TheProxysOwnReplyIsNoReading) {
    ScriptedServer proxy([](ScriptedServer::Peer& peer) {
        peer.Send("HTTP/1.0 407 Proxy Authentication Required\r\nDate: " +
                  OffsetReply(20'000'000).substr(std::string("HTTP/1.0 200 OK\r\nDate: ").size()));
    });
    const Outcome outcome = RunProgram(nullptr, 0, proxy.Port(), {{"url", kUrl}});
    EXPECT_FALSE(outcome.stepUs);
    EXPECT_EQ(outcome.exitCode, 10);  // no time was read
    EXPECT_EQ(proxy.Visits().size(), 1U);
    EXPECT_THAT(outcome.texts, Contains("サーバー 1 (" + kUrl +
                                        ") から時刻を読めませんでした: "
                                        "プロキシがログインを求めています"));
    EXPECT_EQ(outcome.errorText,
              "時刻を読めませんでした: プロキシがログインを求めています。応答の 1 行目: "
              "HTTP/1.0 407 Proxy Authentication Required\n");
}

}  // namespace
}  // namespace e2e
