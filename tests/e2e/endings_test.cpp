// Replies that must give no time, and runs that end without a step: the real
// program against loopback peers and real proxies. A reply that ends inside
// its time, a long page read across the chunk the collector dropped, and a
// page the proxy wrote itself never move the clock; every unattended run
// that ends without a step says why, on standard error too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "proxies.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// These four are whole log lines and are compared for equality, so a change of wording in the
// program must be repeated here. kCouldNotRead below is different: it is the opening of the
// standard error text, and the reason is appended to it.
const std::string kEndsInTime = "応答が時刻の途中で終わっているので自動調整しません";
const std::string kStitched = "応答の一部を捨てた箇所に時刻がかかっているので自動調整しません";
const std::string kProxyLogin = "プロキシがログインを求めているので自動調整しません";
const std::string kProxyFailed = "プロキシが転送に失敗した応答なので自動調整しません";
const std::string kCouldNotRead = "時刻を読めませんでした: ";

const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

// The result leaves the quote, the parenthesis and the script element open. A caller that wants a
// finished page appends the closing text itself; a caller that wants a truncated one stops here.
std::string PageBefore(const std::string& time) {
    return "<script>var t = Date.parse(\"Sat Jan 02 2027 " + time;
}

// `text` padded with `pad` to one chunk of the collector's size.
std::string Chunk(std::string text, char pad) {
    // resize also cuts: a text longer than 10000 bytes would lose its tail without notice, so
    // callers pass only short ones.
    text.resize(10000, pad);
    return text;
}

// An HTTP date `ahead` seconds from now.
std::string HttpDateAhead(int ahead) {
    const std::time_t at = std::time(nullptr) + ahead;
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so scripts that run at the same time on different
    // server threads share no buffer.
    gmtime_r(&at, &utc);
    // The formatted date takes 29 characters and the terminator, for example "Sat, 02 Jan 2027
    // 12:34:56 GMT", so it fits with room to spare.
    char text[64];
    (void)std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

class Endings : public ProgramTest {};

// Three shapes must yield no time, and LongTimeBeforeDrop is the control: it is just as long and
// loses the same chunk, but its time is intact and must be used. Without it, a program that
// rejected any long page would pass too.
TEST_F(Endings, AReplyCutShortOrStitchedAcrossADroppedChunkGivesNoTime) {
    enum class Shape { EndsInSeconds, EndsAfterMinutes, LongTimeAcrossDrop, LongTimeBeforeDrop };
    struct Row {
        std::string name;
        Shape shape;
    };
    const std::vector<Row> rows = {
        {"the reply ends inside the seconds", Shape::EndsInSeconds},
        {"the reply ends after the minutes", Shape::EndsAfterMinutes},
        // 30015 bytes: the third 10000-byte chunk does not fit and is
        // dropped, the last 15 bytes are appended where it would have gone.
        {"a long page whose time straddles byte 20000", Shape::LongTimeAcrossDrop},
        {"a long page whose time lies before byte 20000", Shape::LongTimeBeforeDrop},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        ScriptedServer origin([&row](ScriptedServer::Peer& peer) {
            // Taken inside the script, once the request is there, so the page's time is fresh. It
            // shows local time plus 30 s, the offset that the control row later expects as its
            // step.
            const PageTime time = PageTimeOfDay(30);
            // Waiting until the client has emptied its receive queue keeps the kernel from merging
            // two pieces into one read. The chunk boundaries below rest on that. A false result
            // stops the && chains, so nothing more is sent to a client that is gone.
            const auto piece = [&peer](const std::string& bytes) {
                return peer.Send(bytes) && peer.WaitUntilTaken(10s);
            };
            switch (row.shape) {
                case Shape::EndsInSeconds:
                    // With 12:34:56 as the time, 7 characters give "12:34:5": a reader that
                    // accepted one digit would take 5 seconds for 56.
                    peer.Send(kHead + PageBefore(time.shown.substr(0, 7)));
                    break;
                case Shape::EndsAfterMinutes:
                    // Here 6 characters give "12:34:", which a reader could mistake for a time
                    // without seconds.
                    peer.Send(kHead + PageBefore(time.shown.substr(0, 6)));
                    break;
                // Take 12:34:56. The second chunk is padded in front so that "12:3" ends exactly
                // at byte 20000. The third starts with "4:56" and is dropped. The last 15 bytes
                // start with "5:00", so the kept text reads "12:35:00": well formed, but never
                // sent. The program has to notice the seam, since the digits alone look right.
                case Shape::LongTimeAcrossDrop: {
                    const std::string before = PageBefore(time.shown.substr(0, 4));
                    (void)(piece(Chunk(kHead, ' ')) &&
                           piece(std::string(10000 - before.size(), ' ') + before) &&
                           piece(Chunk(time.shown.substr(4) + "\");</script>", ' ')) &&
                           piece("5:00\")</script>"));
                    break;
                }
                // The whole time sits in the first chunk, followed by two blank ones. The dropped
                // chunk holds only spaces, and the stray "5:00" at the end must not disturb the
                // time already complete.
                case Shape::LongTimeBeforeDrop:
                    (void)(piece(Chunk(kHead + PageBefore(time.shown) + "\");</script>", ' ')) &&
                           piece(Chunk("", ' ')) && piece(Chunk("", ' ')) &&
                           piece("5:00\")</script>"));
                    break;
            }
        });
        // The shim is left to answer EPERM, so even the control row cannot set the clock. That is
        // why it expects kExitNotSet together with one caught step. Declared after the server, the
        // run is destroyed first, so the program never outlives its peer.
        ProgramRun run({"-s"}, LoopbackSettings(origin.Port()));
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(),
                  row.shape == Shape::LongTimeBeforeDrop ? kExitNotSet : kExitNoTime)
            << run.Transcript();
        if (row.shape == Shape::LongTimeBeforeDrop) {
            EXPECT_TRUE(run.HasLine("30 秒のずれがあります")) << run.Transcript();
            ExpectOneStep(run.ClockCalls(), 30);
            return;
        }
        const std::string why = row.shape == Shape::LongTimeAcrossDrop ? kStitched : kEndsInTime;
        // ElementsAre fixes both the order and the number of lines, so an extra message fails the
        // row as well. Only the elapsed time varies and needs a pattern.
        EXPECT_THAT(run.Texts(), ElementsAre(kShown, kConnected, kDisconnected,
                                             MatchesRegex(kElapsed), why, kEnding))
            << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
    });
}

TEST_F(Endings, AReplyTheProxyMadeItselfIsNeverATimeSource) {
    enum class Target { SquidLogin, SquidLoginDate, ScriptedLoginAheadDate, SquidCannotForward };
    struct Row {
        std::string name;
        Target target;
        std::string line;   // the log's
        std::string error;  // standard error, whole
    };
    // Standard error quotes the first line of the reply, so the rows differ in version: squid
    // answers with HTTP/1.1, the scripted proxy with HTTP/1.0.
    const std::string login = kCouldNotRead + "プロキシがログインを求めています。応答の 1 行目: ";
    const std::vector<Row> rows = {
        {"squid asks for a login", Target::SquidLogin, kProxyLogin,
         login + "HTTP/1.1 407 Proxy Authentication Required\n"},
        {"squid asks for a login, source=date", Target::SquidLoginDate, kProxyLogin,
         login + "HTTP/1.1 407 Proxy Authentication Required\n"},
        // Its clock 20 s ahead, the origin's 10 s: the step would be the
        // proxy's.
        {"a proxy 20 s ahead asks for a login, source=date", Target::ScriptedLoginAheadDate,
         kProxyLogin, login + "HTTP/1.0 407 Proxy Authentication Required\n"},
        {"squid cannot reach the origin", Target::SquidCannotForward, kProxyFailed,
         kCouldNotRead + "プロキシが転送に失敗しました。応答の 1 行目: HTTP/1.1 503 "
                         "Service Unavailable\n"},
    };
    // A missing squid fails the test instead of skipping it, so these cases cannot drop out
    // unnoticed.
    if (Proxy::Program(Proxy::Kind::Squid).empty()) {
        GTEST_FAIL() << "squid is not installed (Debian package squid)";
    }
    ForAllAtOnce(rows, [](const Row& row) {
        // The origin is 10 s ahead, so a request that did get through would show up as a visit and
        // could lead to a step of 10 s.
        TimeServer origin(Reply::Page, 10);
        std::optional<RefusingPort> refusing;
        std::optional<Proxy> squid;
        std::optional<ScriptedServer> scripted;
        std::string settings;
        switch (row.target) {
            case Target::SquidLogin:
            case Target::SquidLoginDate:
                squid.emplace(Proxy::Kind::Squid, std::vector<std::uint16_t>{}, true);
                break;
            case Target::SquidCannotForward:
                // The port is bound but not listening, so squid's connection attempt is refused at
                // once and squid writes the 503 page itself.
                refusing.emplace();
                squid.emplace(Proxy::Kind::Squid);
                break;
            case Target::ScriptedLoginAheadDate:
                scripted.emplace([](ScriptedServer::Peer& peer) {
                    // The Date is computed when the script runs, not when the row is set up, so it
                    // is 20 s ahead at the moment of the reply.
                    peer.Send(
                        "HTTP/1.0 407 Proxy Authentication Required\r\nDate: " + HttpDateAhead(20) +
                        "\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n");
                });
                break;
        }
        if (squid) {
            ASSERT_TRUE(squid->Up()) << squid->Problem();
        }
        // Every target fills exactly one of the two optionals, so scripted is dereferenced only
        // where it holds a server.
        const std::uint16_t proxyPort = squid ? squid->Port() : scripted->Port();
        settings =
            LoopbackSettings(proxyPort, ProxiedUrl(refusing ? refusing->Port() : origin.Port()));
        // The extra keys are appended as text after the generated settings, with the same CR LF
        // line ends.
        if (row.target != Target::SquidLogin && row.target != Target::SquidCannotForward) {
            settings += "source=date\r\nsamples=1\r\n";
        }
        ProgramRun run({"-s"}, settings, false, {"TZ=UTC"});
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        if (row.target == Target::SquidCannotForward) {
            EXPECT_THAT(run.Texts(), ElementsAre(kShown, kConnected, kDisconnected,
                                                 MatchesRegex(kElapsed), row.line, kEnding))
                << run.Transcript();
            EXPECT_EQ(run.Process().ErrorText(), row.error) << run.Transcript();
        } else {
            // No login to be had: where the tool looked, in the log and on
            // standard error after the reason.
            const std::string looked =
                "プロキシ 127.0.0.1:" + std::to_string(proxyPort) +
                " がログイン (Basic) を求めていますが、使えるログイン情報がありません。探した所: "
                "systemd の資格情報 proxy-password (CREDENTIALS_DIRECTORY なし)、キーリング (D-Bus "
                "のセッションバスに接続できません)";
            // The search for a login is logged before the elapsed time, but on standard error it
            // follows the reason. The expected text also requires a run without
            // CREDENTIALS_DIRECTORY and without a reachable session bus; an environment offering
            // either would change it.
            EXPECT_THAT(run.Texts(), ElementsAre(kShown, kConnected, kDisconnected, looked,
                                                 MatchesRegex(kElapsed), row.line, kEnding))
                << run.Transcript();
            EXPECT_EQ(run.Process().ErrorText(), row.error + looked + "\n") << run.Transcript();
        }
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        // This shows that the refusal came from the proxy and not from the origin. In the 503 row
        // the URL names the refusing port, so there it holds in any case.
        EXPECT_TRUE(origin.Visits().empty()) << "the proxy forwarded nothing";
    });
}

// Unattended, nothing else ends these runs but the watchdog: the program
// names what never answered, and where, in its log and on standard error.
TEST_F(Endings, TheWatchdogSaysWhatNeverAnswered) {
    enum class Target { NeverConnects, SilentRequest, SilentHandshake, SilentTunnel };
    struct Row {
        std::string name;
        Target target;
    };
    const std::vector<Row> rows = {
        {"the connection is never answered", Target::NeverConnects},
        {"the server never answers the request", Target::SilentRequest},
        {"a TLS server never answers the handshake", Target::SilentHandshake},
        {"the proxy never answers CONNECT", Target::SilentTunnel},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        std::optional<StalledPort> stalled;
        std::optional<TimeServer> silent;
        std::string settings;
        std::string line;
        const auto https = [](std::uint16_t port) {
            return "https://localhost:" + std::to_string(port) + "/cgi-bin/JST.pl";
        };
        switch (row.target) {
            case Target::NeverConnects: {
                // emplace returns the new object, so the port is known before the settings and the
                // expected line are built from it.
                const std::string port = std::to_string(stalled.emplace().Port());
                settings = LoopbackSettings(stalled->Port());
                line = "接続に 10 秒以内に応答がありませんでした [ 127.0.0.1:" + port + " ]";
                break;
            }
            case Target::SilentRequest: {
                const std::string port = std::to_string(silent.emplace(Reply::Silent, 0).Port());
                settings = LoopbackSettings(silent->Port());
                line = "要求に 10 秒以内に応答がありませんでした [ 127.0.0.1:" + port + " ]";
                break;
            }
            case Target::SilentHandshake: {
                // With Reply::Silent the server sends nothing at all, so the client's TLS greeting
                // stays unanswered. The proxy is off, so the program connects to the URL's own
                // host.
                const std::string port = std::to_string(silent.emplace(Reply::Silent, 0).Port());
                settings = SettingsText(
                    {{"type", "lan"}, {"proxy", "off"}, {"url", https(silent->Port())}});
                line =
                    "TLS ハンドシェイクに 10 秒以内に応答がありませんでした [ localhost:" + port +
                    " ]";
                break;
            }
            case Target::SilentTunnel: {
                const std::string port = std::to_string(silent.emplace(Reply::Silent, 0).Port());
                // The silent server plays the proxy here. Port 443 is only named in the CONNECT
                // request and nothing has to listen there; the message gives the tunnel's target
                // first, then the proxy's address.
                settings = LoopbackSettings(silent->Port(), https(443));
                line = "CONNECT localhost:443 に 10 秒以内に応答がありませんでした [ 127.0.0.1:" +
                       port + " ]";
                break;
            }
        }
        ProgramRun run({"-s"}, settings);
        // The limit lies well above the 10 s named in the messages, so a slow machine does not
        // fail the row, while a run that never ends still does.
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        EXPECT_TRUE(run.HasLine(line)) << run.Transcript();
        // Standard error must be the prefix and the very line found in the log, with nothing
        // before or after it.
        EXPECT_EQ(run.Process().ErrorText(), kCouldNotRead + line + "\n") << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
    });
}

// Not one byte of a reply came: the run says so, and why, first; nothing of a
// keyword or a first line. (A refused CONNECT and a failed certificate check
// are rows of the https refusals.)
TEST_F(Endings, WithoutAReplyItSaysSoAndWhy) {
    // A name no resolver can put into a query (its first label is longer
    // than DNS allows): the lookup fails inside the program, without traffic.
    const std::string unresolvable = std::string(64, 'x') + ".invalid";
    // The unresolvable name is the proxy's host, so the lookup of the proxy fails before the URL
    // matters. Its first label has 64 characters, one more than the 63 that DNS permits.
    ProgramRun run({"-s"}, SettingsText({{"type", "lan"},
                                         {"proxy", "on"},
                                         {"host", unresolvable},
                                         {"port", "8080"},
                                         {"url", kUrl}}));
    ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
    EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
    const std::string reason = "'ASync Lookup' API でWindows ソケットエラー: ";
    // MatchesRegex has to match the whole text, so there are exactly two lines: the reason after
    // the prefix, then the reason alone. The system's own error wording is left open, but [^\n]*
    // keeps it from spanning lines.
    EXPECT_THAT(run.Process().ErrorText(), MatchesRegex(kCouldNotRead + "応答が届きませんでした: " +
                                                        reason + "[^\n]*\n" + reason + "[^\n]*\n"))
        << run.Transcript();
    EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
}

}  // namespace
}  // namespace e2e
