// The real program fetching an https time page: from a loopback HTTPS origin
// with certificates made here by `openssl` and trusted through SSL_CERT_FILE,
// directly and through real squid and tinyproxy with CONNECT; every
// certificate failure and a refused CONNECT end the fetch with their reason
// and without a clock step; a relay on the path that holds or cuts the
// origin's records makes no step and grows none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "proxies.h"
#include "relay.h"
#include "servers.h"
#include "support/tlsorigin.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using adjust::test::TlsOrigin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Starts a TLS server and the program for each case, then checks what was logged, what reached the
// server and which clock calls were made. The tests list their cases as rows and hand them to
// ForAllAtOnce. Each row builds its own origin, settings and run, so a row depends on no other.
// The order within a row matters: the origin's port goes into the URL, a proxy's port into the
// settings, and both must exist before the program starts. Results are read after WaitForExit has
// succeeded.
class Https : public ProgramTest {};

// Compared as a whole line, so the two spaces between the brackets count.
const std::string kNotConnected = "切断されました [  ]";

// The time page with the local time plus `offset` seconds, as the plain
// loopback server writes it.
std::string TimePage(int offset) {
    const PageTime time = PageTimeOfDay(offset);
    // The date is a constant and only the time of day moves, so the gaps the tests expect hold
    // only while the program compares times of day. No Content-Length is sent: the end of the
    // connection ends the body, which is why a missing close_notify deserves a row of its own.
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
           "<html><head><script type=\"text/javascript\">\n"
           "var serverTime = Date.parse(\"Mon Jan 01 2024 " +
           time.shown + "\");\n</script></head><body>time</body></html>\n";
}

// The page is built when the callback runs, not here, so its time is current when it is made. The
// callback copies `offset`, since the parameter is gone by then.
TlsOrigin::Options Origin(const std::string& certificate, int offset, bool closeNotify = true) {
    const std::string dir = adjust::test::TestCertificates();
    return {dir + "/" + certificate + ".pem", dir + "/" + certificate + ".key", closeNotify,
            [offset] { return TimePage(offset); }};
}

std::vector<std::string> TrustTheTestAuthority() {
    return {"SSL_CERT_FILE=" + adjust::test::TestCertificates() + "/ca.pem"};
}

std::string HttpsUrl(std::uint16_t port) {
    return "https://localhost:" + std::to_string(port) + "/cgi-bin/JST.pl";
}

std::string DirectSettings(std::uint16_t origin, const std::string& adjust = "0") {
    return SettingsText(
        {{"type", "lan"}, {"proxy", "off"}, {"adjust", adjust}, {"url", HttpsUrl(origin)}});
}

enum class Via { Direct, Squid, Tinyproxy };

std::string ViaName(Via via) {
    return via == Via::Direct ? "direct" : via == Via::Squid ? "squid" : "tinyproxy";
}

TEST_F(Https, FetchesDirectlyAndThroughSquidAndTinyproxyWithTheSameLog) {
    struct Row {
        std::string name;
        Via via;
        bool closeNotify;
    };
    const std::vector<Row> rows = {
        {"direct", Via::Direct, true},
        {"direct, server closes without close_notify", Via::Direct, false},
        {"squid", Via::Squid, true},
        {"tinyproxy", Via::Tinyproxy, true},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        if (row.via != Via::Direct &&
            Proxy::Program(row.via == Via::Squid ? Proxy::Kind::Squid : Proxy::Kind::Tinyproxy)
                .empty()) {
            GTEST_SKIP() << ViaName(row.via) << " is not installed";
        }
        TlsOrigin origin(Origin("good", 30, row.closeNotify));
        std::optional<Proxy> proxy;
        std::string settings = DirectSettings(origin.Port());
        if (row.via != Via::Direct) {
            proxy.emplace(row.via == Via::Squid ? Proxy::Kind::Squid : Proxy::Kind::Tinyproxy,
                          std::vector<std::uint16_t>{origin.Port()});
            ASSERT_TRUE(proxy->Up()) << proxy->Problem();
            settings = LoopbackSettings(proxy->Port(), HttpsUrl(origin.Port()));
        }
        ProgramRun run({"-s"}, settings, false, TrustTheTestAuthority());
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNotSet) << run.Transcript();
        EXPECT_EQ(run.Process().ErrorText().find("TLS"), std::string::npos) << run.Transcript();

        ASSERT_TRUE(origin.WaitForVisits(1, 5s));
        const auto visits = origin.Visits();
        ASSERT_EQ(visits.size(), 1U) << run.Transcript();
        EXPECT_EQ(visits[0].request,
                  "GET /cgi-bin/JST.pl HTTP/1.0\r\nConnection: close\r\n"
                  "Pragma: no-cache\r\nHost: localhost:" +
                      std::to_string(origin.Port()) + "\r\n\r\n");
        // The connect line names the address connected to: the origin's or
        // the proxy's, both on 127.0.0.1.
        EXPECT_THAT(run.Texts(),
                    ElementsAre(kShown, kConnected, kDisconnected, MatchesRegex(kElapsed),
                                StartsWith("Server "), StartsWith("Local  "),
                                "30 秒のずれがあります", StartsWith(kRefused), kEnding))
            << run.Transcript();
        const auto disconnected = run.LineTime(kDisconnected);
        ASSERT_TRUE(disconnected);
        ExpectSeconds(SecondsBetween(*disconnected, run.Process().EndedAt()), 4.9, 7.0,
                      "disconnect to exit");
        ExpectOneStep(run.ClockCalls(), 30);
    });
}

TEST_F(Https, TheClockRulesAreThoseOfAPlainFetch) {
    struct Row {
        std::string name;
        int pageAhead;
        bool allowed;
        std::optional<int> step;
        std::string decision;
    };
    // For example, a page 30 s behind logs a gap of -30, then a line starting with kSet, and makes
    // one step of -30. At 90 s no step is made although the setting is allowed.
    const std::vector<Row> rows = {
        {"page 30 s ahead, setting allowed", 30, true, 30, kSet},
        {"page 30 s behind", -30, true, -30, kSet},
        {"page 1 s ahead", 1, false, std::nullopt, kWithinTwo},
        {"page 90 s ahead", 90, true, std::nullopt, kOverAMinute},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        TlsOrigin origin(Origin("good", row.pageAhead));
        ProgramRun run({"-s"}, DirectSettings(origin.Port()), row.allowed, TrustTheTestAuthority());
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        const std::vector<std::string> texts = run.Texts();
        const auto gap = std::find(texts.begin(), texts.end(),
                                   std::to_string(row.pageAhead) + " 秒のずれがあります");
        // Must come before the next check, because gap + 1 is undefined when gap is already the
        // end.
        ASSERT_NE(gap, texts.end()) << run.Transcript();
        ASSERT_NE(gap + 1, texts.end()) << run.Transcript();
        EXPECT_THAT(*(gap + 1), StartsWith(row.decision)) << run.Transcript();
        if (row.step) {
            ExpectOneStep(run.ClockCalls(), *row.step);
        } else {
            EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        }
    });
}

TEST_F(Https, EveryRefusalEndsTheRunWithItsReasonAndNoClockStep) {
    struct Row {
        std::string name;
        std::string certificate;
        Via via;
        std::string error;  // on standard error, from the error report
        bool askLogin = false;
    };
    const std::string certFailed = "証明書を確認できませんでした (localhost): ";
    const std::vector<Row> rows = {
        {"wrong host name", "wronghost", Via::Direct,
         certFailed + "hostname mismatch [ CN = other.test ]"},
        {"expired", "expired", Via::Direct,
         certFailed + "certificate has expired [ CN = localhost ]"},
        {"self-signed", "selfsigned", Via::Direct,
         certFailed + "self-signed certificate [ CN = localhost ]"},
        {"untrusted authority", "untrusted", Via::Direct,
         certFailed + "unable to get local issuer certificate [ CN = localhost ]"},
        {"untrusted authority through squid", "untrusted", Via::Squid,
         certFailed + "unable to get local issuer certificate [ CN = localhost ]"},
        // tinyproxy lets CONNECT reach port 443 only.
        {"CONNECT refused by tinyproxy", "good", Via::Tinyproxy, "プロキシが CONNECT localhost:"},
        {"CONNECT refused by squid asking for a login", "good", Via::Squid,
         "プロキシがログインを求めているので CONNECT localhost:", true},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        if (row.via != Via::Direct &&
            Proxy::Program(row.via == Via::Squid ? Proxy::Kind::Squid : Proxy::Kind::Tinyproxy)
                .empty()) {
            GTEST_SKIP() << ViaName(row.via) << " is not installed";
        }
        TlsOrigin origin(Origin(row.certificate, 30));
        std::optional<Proxy> proxy;
        std::string settings = DirectSettings(origin.Port());
        if (row.via != Via::Direct) {
            proxy.emplace(row.via == Via::Squid ? Proxy::Kind::Squid : Proxy::Kind::Tinyproxy,
                          std::vector<std::uint16_t>{443}, row.askLogin);
            ASSERT_TRUE(proxy->Up()) << proxy->Problem();
            settings = LoopbackSettings(proxy->Port(), HttpsUrl(origin.Port()));
        }
        ProgramRun run({"-s"}, settings, true, TrustTheTestAuthority());
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        // No reply came: said first, with the reason, and nothing of a
        // keyword; the error report's line follows.
        EXPECT_THAT(run.Process().ErrorText(),
                    StartsWith("時刻を読めませんでした: 応答が届きませんでした: " + row.error))
            << run.Transcript();
        EXPECT_THAT(run.Process().ErrorText(), HasSubstr("\n" + row.error)) << run.Transcript();
        EXPECT_THAT(run.Process().ErrorText(), Not(HasSubstr("keyword"))) << run.Transcript();
        // The disconnect event of a connection never made, as for a failed
        // connect: the program ends five seconds later, having set nothing.
        // A login the proxy asked for and none found says where it was
        // looked for.
        if (row.askLogin) {
            EXPECT_THAT(run.Texts(),
                        ElementsAre(kShown, kNotConnected,
                                    HasSubstr("がログイン (Basic) を求めていますが、使えるログイン"
                                              "情報がありません。探した所: "),
                                    MatchesRegex(kElapsed), kEnding))
                << run.Transcript();
        } else {
            EXPECT_THAT(run.Texts(),
                        ElementsAre(kShown, kNotConnected, MatchesRegex(kElapsed), kEnding))
                << run.Transcript();
        }
        const auto ended = run.LineTime(kNotConnected);
        ASSERT_TRUE(ended);
        ExpectSeconds(SecondsBetween(*ended, run.Process().EndedAt()), 4.9, 7.0, "refusal to exit");
        // No request was sent, so the elapsed time runs from Start: never
        // longer than the program has been running.
        const std::string elapsedPrefix = "取得に ";
        const auto elapsedAt = run.LineTime(elapsedPrefix, /*prefix=*/true);
        ASSERT_TRUE(elapsedAt) << run.Transcript();
        const std::vector<std::string> texts = run.Texts();
        const auto line = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.starts_with(elapsedPrefix);
        });
        ASSERT_NE(line, texts.end());
        const long long elapsedMs = std::stoll(line->substr(elapsedPrefix.size()));
        EXPECT_LE(static_cast<double>(elapsedMs),
                  SecondsBetween(run.Process().StartedAt(), *elapsedAt) * 1000.0)
            << *line;
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        for (const auto& visit : origin.Visits()) {
            EXPECT_EQ(visit.request, "") << "nothing is sent to a refused server";
        }
    });
}

// The time page in two pieces, each a TLS record of its own, the first
// ending inside the time: "...12:34:5", then "6...".
std::vector<std::string> PageInTwoPieces(int offset) {
    const std::string page = TimePage(offset);
    const std::size_t time = page.find("2024 ") + 5;
    return {page.substr(0, time + 7), page.substr(time + 7)};
}

// Someone on the path between the program and an honest origin can hold the
// origin's records or cut them short: TLS proves who wrote the page, not when
// it was written, and a TCP close without close_notify may end it anywhere.
// Neither may make a step or grow one.
TEST_F(Https, ARelayThatHoldsOrCutsTheOriginsRecordsCannotForgeAStep) {
    struct Row {
        std::string name;
        int pageAhead;
        TlsRelay::Mode mode;
    };
    // The origin ends each with its close_notify; the relay's cut drops it.
    const std::vector<Row> rows = {
        {"records held 6 s after the request, exact page", 0, TlsRelay::Mode::Hold},
        {"records held 6 s after the request, page 30 s ahead", 30, TlsRelay::Mode::Hold},
        {"page cut inside the time after its first record", 30,
         TlsRelay::Mode::CutAfterFirstRecord},
        {"the same page passed whole, with close_notify", 30, TlsRelay::Mode::Pass},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        TlsOrigin origin(Origin("good", row.pageAhead),
                         [ahead = row.pageAhead] { return PageInTwoPieces(ahead); });
        TlsRelay relay(origin.Port(), row.mode, 6s);
        ProgramRun run({"-s"}, DirectSettings(relay.Port()), false, TrustTheTestAuthority());
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        // A time held back or cut is refused; one that may step, the shim refuses.
        const bool refused = row.mode == TlsRelay::Mode::CutAfterFirstRecord ||
                             (row.mode == TlsRelay::Mode::Hold && row.pageAhead == 0);
        EXPECT_EQ(run.Process().ExitCode(), refused ? kExitGapRefused : kExitNotSet)
            << run.Transcript();
        const auto visits = relay.Visits();
        ASSERT_EQ(visits.size(), 1U) << run.Transcript();
        const std::vector<std::string> texts = run.Texts();
        ASSERT_GE(texts.size(), 4U) << run.Transcript();
        const long ms = std::stol(texts[3].substr(texts[3].find(' ') + 1));
        std::printf("%s: %s\n", row.name.c_str(), texts[3].c_str());
        for (std::size_t i = 4; i + 1 < texts.size(); ++i) {
            std::printf("%s: %s\n", row.name.c_str(), texts[i].c_str());
        }
        for (const ClockCall& call : run.ClockCalls()) {
            std::printf("%s: clock step %+.6f s\n", row.name.c_str(),
                        static_cast<double>(call.offsetUs.value_or(0)) / 1e6);
        }
        switch (row.mode) {
            case TlsRelay::Mode::Hold:
                ASSERT_TRUE(visits[0].released) << run.Transcript();
                ExpectSeconds(SecondsBetween(visits[0].request, *visits[0].released), 5.9, 7.5,
                              "request to the relay's release");
                EXPECT_GE(ms, 5900) << texts[3];
                if (row.pageAhead == 0) {
                    // Against the arrival the page is 6 s behind; against the
                    // request it is exact: the delay alone made the gap.
                    EXPECT_THAT(texts, ElementsAre(kShown, kConnected, kDisconnected,
                                                   MatchesRegex(kElapsed), StartsWith("Server "),
                                                   StartsWith("Local  "),
                                                   MatchesRegex("-[5-7] 秒のずれがあります"),
                                                   MatchesRegex(kTooLate), kEnding))
                        << run.Transcript();
                    EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
                } else {
                    // Against the arrival 24 s, against the request 30 s: the
                    // smaller, which the delay can only have shrunk.
                    EXPECT_THAT(texts, ElementsAre(kShown, kConnected, kDisconnected,
                                                   MatchesRegex(kElapsed), StartsWith("Server "),
                                                   StartsWith("Local  "),
                                                   MatchesRegex("2[3-5] 秒のずれがあります"),
                                                   StartsWith(kRefused), kEnding))
                        << run.Transcript();
                    const auto calls = run.ClockCalls();
                    ASSERT_EQ(calls.size(), 1U) << run.Transcript();
                    ASSERT_TRUE(calls[0].offsetUs) << run.Transcript();
                    EXPECT_GE(*calls[0].offsetUs, 23'500'000) << run.Transcript();
                    EXPECT_LE(*calls[0].offsetUs, 30'500'000) << run.Transcript();
                }
                break;
            case TlsRelay::Mode::CutAfterFirstRecord:
                EXPECT_TRUE(visits[0].cut) << run.Transcript();
                EXPECT_THAT(texts, ElementsAre(kShown, kConnected, kDisconnected,
                                               MatchesRegex(kElapsed), kCutOff, kEnding))
                    << run.Transcript();
                EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
                break;
            case TlsRelay::Mode::Pass:
                EXPECT_FALSE(visits[0].cut);
                EXPECT_THAT(texts,
                            ElementsAre(kShown, kConnected, kDisconnected, MatchesRegex(kElapsed),
                                        StartsWith("Server "), StartsWith("Local  "),
                                        "30 秒のずれがあります", StartsWith(kRefused), kEnding))
                    << run.Transcript();
                ExpectOneStep(run.ClockCalls(), 30);
                break;
        }
    });
}

}  // namespace
}  // namespace e2e
