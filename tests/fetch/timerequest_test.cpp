/*
 * Plays whole fetches through TimeRequest against a fake socket, window and clock, with no network
 * and no real waiting. A test sets window fields and state, calls StartClick, then fires the
 * socket's connect, read and disconnect events by hand, and the result shows up in the window's
 * log, the bytes sent and the clock calls recorded. The reply buffer, arrival table and request
 * tick live in the shared FetchState, so a later fetch meets what an earlier one left there. Time
 * stands still unless a test moves clock.tick (elapsed milliseconds) or clock.wallSeconds (time of
 * day), which are moved independently. Later parts cover dropped reply bytes, the handover to a
 * stepper, and the proxy login with its single retry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch/timerequest.h"
#include "platform/exception.h"
#include "support/fakeclock.h"
#include "support/fakesocket.h"
#include "support/fakeways.h"
#include "support/fakewindow.h"
#include "support/timezone.h"

namespace adjust {
namespace {

using test::FakeWindow;

// The order of the members matters: request is built from the ones above it, so it has to be
// declared last, and it is then destroyed first. It sees later changes to them, which is why a
// test can set mode.AutoState or window.proxyUse after construction and have the next StartClick
// obey. The dial-up lambda counts its calls in probes, so a test can tell that the probe was not
// asked at all.
class TimeRequestTest : public ::testing::Test {
protected:
    FetchState state;
    test::FakeSocket socket;
    FakeWindow window;
    test::FakeClock clock;
    RunMode mode;
    int dialup = 0;
    int probes = 0;
    TimeRequest request{state,
                        socket,
                        window,
                        clock,
                        [this] {
                            ++probes;
                            return dialup;
                        },
                        mode};

    // The socket's events are wired to the fixture's own request here. A test that builds a second
    // TimeRequest on the same socket must point these callbacks at it, or the events still reach
    // this one.
    void SetUp() override {
        state.TimeUrl = DefaultTimeUrl();
        state.TimeKeyword = "Date.parse";
        socket.OnConnect = [this] { request.ClientSocket1Connect(); };
        socket.OnRead = [this] { request.ClientSocket1Read(); };
        socket.OnDisconnect = [this] { request.ClientSocket1Disconnect(); };
    }

    // One call is one read event: the bytes join what is waiting, their count is queued as the
    // size of the next receive, and OnRead fires once. An empty string therefore plays a read of 0
    // bytes.
    void Arrive(const std::string& bytes) {
        socket.incoming += bytes;
        socket.receives.push_back(static_cast<int>(bytes.size()));
        socket.OnRead();
    }

    // Reads the buffer as a C string, so the result ends at the first NUL and shows nothing that
    // may lie behind it.
    std::string Reply() const { return state.ReplyBuffer.data(); }
};

TEST_F(TimeRequestTest, ConnectsDirectlyToTheTimeServiceOnPort80) {
    // Planted so that the empty log checked below proves that Start clears it, not merely that
    // nothing was written.
    window.log.Append("old line");
    request.StartClick();
    EXPECT_EQ(socket.host, kDefaultTimeHost);
    EXPECT_EQ(socket.address, "");
    EXPECT_EQ(socket.port, 80);
    EXPECT_EQ(socket.activations, 1);
    EXPECT_TRUE(window.log.Lines().empty());
    EXPECT_EQ(probes, 0) << "always-on never asks the dial-up probe";
}

TEST_F(TimeRequestTest, ChoosesTheProxyTarget) {
    struct Case {
        std::string server, port;
        std::string host, address;
        int portValue;
    };
    // One of host and address is filled in each row and the other stays empty. "$50" is a
    // hexadecimal port, 5 * 16 + 0 = 80. "10.0.0" has three parts where an IPv4 address needs
    // four, so it goes out as a name.
    const Case cases[] = {
        {"127.0.0.1", "8080", "", "127.0.0.1", 8080},
        {"::1", "3128", "", "::1", 3128},
        {"proxy.example", "$50", "proxy.example", "", 80},
        // Host names may start with a digit; only real numeric addresses are
        // used as addresses.
        {"1proxy.example", "65535", "1proxy.example", "", 65535},
        {"10.0.0", "1", "10.0.0", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        // A socket of its own for each row, so that the host or address left by the row before
        // cannot pass for this one's, and activations counts from 0.
        test::FakeSocket fresh;
        TimeRequest r{state, fresh, window, clock, [] { return 0; }, mode};
        window.proxyUse = true;
        window.server = c.server;
        window.port = c.port;
        r.StartClick();
        EXPECT_EQ(fresh.host, c.host);
        EXPECT_EQ(fresh.address, c.address);
        EXPECT_EQ(fresh.port, c.portValue);
        EXPECT_EQ(fresh.activations, 1);
    }
}

TEST_F(TimeRequestTest, RefusesABadPortBeforeConnecting) {
    window.proxyUse = true;
    window.server = "127.0.0.1";
    // Two refusals with different texts: "abc" and the empty string are not numbers at all, while
    // the others are numbers outside 1 to 65535. 65536 and 0 sit right beside the limits. The
    // server is a valid address, so the port alone can be what is refused.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "'abc' は整数ではありません"},
        {"", "'' は整数ではありません"},
        {"70000", "'70000' はポート番号 (1～65535) ではありません"},
        {"65536", "'65536' はポート番号 (1～65535) ではありません"},
        {"0", "'0' はポート番号 (1～65535) ではありません"},
        {"-80", "'-80' はポート番号 (1～65535) ではありません"},
    };
    for (const auto& [port, message] : cases) {
        window.port = port;
        try {
            request.StartClick();
            ADD_FAILURE() << "accepted " << port;
        } catch (const Exception& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    EXPECT_EQ(socket.activations, 0);
}

TEST_F(TimeRequestTest, AnEmptyProxyHostEndsWithTheSocketsError) {
    window.proxyUse = true;
    window.server = "";
    // If the elapsed time were counted from this leftover tick, the log would say 40 instead of 0.
    state.RequestTick = clock.tick - 40;  // an earlier fetch's request
    try {
        request.StartClick();
        FAIL() << "no error";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), kNoAddressText);
    }
    // The disconnect event came first, with no peer, and adjusted on the
    // (empty) previous reply; no request was sent, so the time counts from
    // Start, inside which it all happened.
    const std::vector<std::string> expected{"切断されました [  ]", "取得に 0 ミリ秒かかりました"};
    EXPECT_EQ(window.log.Lines(), expected);
}

TEST_F(TimeRequestTest, TheElapsedTimeRunsFromTheRequestOrFromStartWhenNoneWasSent) {
    const std::string elapsed = " ミリ秒かかりました";
    // A whole fetch: from the request (sent 300 ms after Start) to the
    // close; pressing Start again on the connected socket changes nothing.
    clock.tick = 50'000;
    request.StartClick();
    clock.tick += 300;
    socket.Connect();
    clock.tick += 200;
    request.StartClick();
    EXPECT_EQ(socket.activations, 1);
    clock.tick += 500;
    socket.PeerCloses();
    EXPECT_EQ(window.log.Lines().back(), "取得に 700" + elapsed);

    // A fetch whose connection (or TLS handshake) fails ends with the
    // disconnect event alone, long after that request: from its own Start.
    clock.tick += 60'000;
    request.StartClick();
    clock.tick += 1'100;
    socket.OnDisconnect();
    EXPECT_EQ(window.log.Lines(),
              (std::vector<std::string>{"切断されました [  ]", "取得に 1100" + elapsed}));

    // The first fetch of the run, failing so, does not count from the
    // system's start either.
    FetchState fresh;
    test::FakeSocket other;
    TimeRequest first{fresh, other, window, clock, [] { return 0; }, mode};
    other.OnDisconnect = [&first] { first.ClientSocket1Disconnect(); };
    // A large tick makes the mistake visible: counted from tick zero the line would say 987679
    // instead of 25.
    clock.tick = 987'654;
    first.StartClick();
    clock.tick += 25;
    other.OnDisconnect();
    EXPECT_EQ(window.log.Lines().back(), "取得に 25" + elapsed);
}

// With lanType 0 a Start asks the dial-up probe first. A refusal is told in the log in manual use,
// and through noStep followed by closing the window when unattended, where the log stays empty.
TEST_F(TimeRequestTest, DialupGate) {
    window.lanType = 0;
    // Manual use: one line, no connection.
    request.StartClick();
    EXPECT_EQ(window.log.Lines(), std::vector<std::string>{"ダイヤルアップ接続されていません"});
    EXPECT_EQ(socket.activations, 0);
    EXPECT_EQ(window.closes, 0);
    EXPECT_TRUE(window.noStep.empty()) << "the log says it";

    // Unattended: the program ends at once, saying why only to the window's
    // owner. Only the code 7 lets a fetch through.
    mode.AutoState = 2;
    // 7 is left out on purpose, with its neighbours 6 and 8 kept in, so a check such as "at least
    // 7" or "at most 7" would be caught.
    const int notConnected[] = {-1, 0, 1, 2, 3, 4, 5, 6, 8};
    for (const int code : notConnected) {
        SCOPED_TRACE(code);
        dialup = code;
        window.closes = 0;
        request.StartClick();
        EXPECT_TRUE(window.log.Lines().empty());
        EXPECT_EQ(socket.activations, 0);
        EXPECT_EQ(window.closes, 1);
        ASSERT_EQ(window.noStep.size(), 1U);
        EXPECT_EQ(window.noStep[0].kind, NoStepReason::Kind::DialupDown);
        window.noStep.clear();
    }

    // Connected: the fetch starts.
    dialup = kDialupConnected;
    request.StartClick();
    EXPECT_EQ(socket.activations, 1);
    // One manual Start, nine refused codes and the connected one: 1 + 9 + 1 = 11, so the probe is
    // asked exactly once per Start.
    EXPECT_EQ(probes, 11);
}

TEST_F(TimeRequestTest, SendsTheRequestByteForByte) {
    // A plain http url is sent whole in the request line, but it chooses neither the connection's
    // target nor the Host header: both stay with kDefaultTimeHost, although the url names another
    // host.
    state.TimeUrl = "http://other.example/t.cgi?x=1";
    // The 11 characters of old text and the matching arrival entry for bytes 0 to 11 must both be
    // gone once the request is out. The two have to be emptied together, since arrivals are looked
    // up by offsets into the buffer.
    std::snprintf(state.ReplyBuffer.data(), 32, "stale reply");
    state.Arrivals.Record(0, 11, 1, 1, "01:02:03");
    clock.tick = 5555;
    request.StartClick();
    socket.Connect();
    EXPECT_EQ(socket.sent, std::string("GET http://other.example/t.cgi?x=1 HTTP/1.0\r\n"
                                       "Connection: close\r\n"
                                       "Pragma: no-cache\r\n"
                                       "Host: ") +
                               kDefaultTimeHost + "\r\n\r\n");
    EXPECT_EQ(window.log.Lines(), std::vector<std::string>{"接続しました [ 192.0.2.10 ]"});
    EXPECT_EQ(Reply(), "");
    EXPECT_EQ(state.Arrivals.Size(), 0U);
    EXPECT_EQ(state.RequestTick, 5555U);
}

TEST_F(TimeRequestTest, AnHttpsUrlGoesOverTlsToItsOwnHostDirectlyOrThroughConnect) {
    struct Case {
        std::string name, url;
        bool proxy;
        std::string host, address;
        int port;
        TlsTarget tls;
        std::string requestLine, hostHeader;
    };
    // The TLS target holds the bare host, without brackets for IPv6, while the Host header puts
    // the brackets back. The header names the port unless it is 443, even when the url spells 443
    // out. A fragment is dropped, a query is kept, and a url without a path asks for "/". Through
    // the proxy the request line still holds just the path, because it travels inside the tunnel;
    // the third field of the TLS target marks that case.
    const Case cases[] = {
        {"default port",
         "https://time.example/cgi-bin/JST.pl",
         false,
         "time.example",
         "",
         443,
         {"time.example", 443, false},
         "GET /cgi-bin/JST.pl HTTP/1.0",
         "time.example"},
        {"scheme in capitals, port, query, fragment",
         "HTTPS://Time.Example:8443/t?x=1#top",
         false,
         "Time.Example",
         "",
         8443,
         {"Time.Example", 8443, false},
         "GET /t?x=1 HTTP/1.0",
         "Time.Example:8443"},
        {"no path, port 443 named",
         "https://time.example:443",
         false,
         "time.example",
         "",
         443,
         {"time.example", 443, false},
         "GET / HTTP/1.0",
         "time.example"},
        {"IPv4 literal",
         "https://127.0.0.1:4443/p",
         false,
         "",
         "127.0.0.1",
         4443,
         {"127.0.0.1", 4443, false},
         "GET /p HTTP/1.0",
         "127.0.0.1:4443"},
        {"IPv6 literal",
         "https://[::1]/p",
         false,
         "",
         "::1",
         443,
         {"::1", 443, false},
         "GET /p HTTP/1.0",
         "[::1]"},
        // Through the proxy the connection goes to the proxy, which is asked
        // to CONNECT to the url's host and port.
        {"through the proxy",
         "https://time.example:8443/p",
         true,
         "",
         "127.0.0.1",
         3128,
         {"time.example", 8443, true},
         "GET /p HTTP/1.0",
         "time.example:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeSocket fresh;
        TimeRequest r{state, fresh, window, clock, [] { return 0; }, mode};
        fresh.OnConnect = [&r] { r.ClientSocket1Connect(); };
        state.TimeUrl = c.url;
        window.proxyUse = c.proxy;
        window.server = "127.0.0.1";
        window.port = "3128";
        r.StartClick();
        EXPECT_EQ(fresh.host, c.host);
        EXPECT_EQ(fresh.address, c.address);
        EXPECT_EQ(fresh.port, c.port);
        // An assertion that stops the test, because the next line dereferences the optional.
        ASSERT_TRUE(fresh.tls.has_value());
        EXPECT_EQ(*fresh.tls, c.tls);
        EXPECT_EQ(fresh.activations, 1);
        fresh.Connect();
        EXPECT_EQ(fresh.sent, c.requestLine +
                                  "\r\nConnection: close\r\nPragma: no-cache\r\nHost: " +
                                  c.hostHeader + "\r\n\r\n");
    }
}

TEST_F(TimeRequestTest, AnHttpUrlAsksForNoTls) {
    for (const bool proxy : {false, true}) {
        test::FakeSocket fresh;
        // A target left from an earlier https fetch; Start has to clear it, or the http request
        // would go out over TLS.
        fresh.tls = TlsTarget{"left.over", 443, false};
        TimeRequest r{state, fresh, window, clock, [] { return 0; }, mode};
        state.TimeUrl = "http://time.example/https://x";
        window.proxyUse = proxy;
        window.server = "127.0.0.1";
        r.StartClick();
        EXPECT_FALSE(fresh.tls.has_value());
    }
}

TEST_F(TimeRequestTest, AnUnusableHttpsUrlIsRefusedBeforeAnythingChanges) {
    // The rows have no host, a port of 0, 65536, "44a" or nothing after the colon, an unclosed or
    // non-IPv6 bracket, a user name, a space, and a line break. The last two matter because the
    // path is copied into the request line: a space would split it, and a line break would start a
    // header of its own.
    const std::string urls[] = {
        "https://",           "https:///path",    "https://host:0/",        "https://host:65536/",
        "https://host:44a/",  "https://host:/",   "https://[::1/",          "https://[not-v6]/",
        "https://user@host/", "https://host/a b", "https://host/a\r\nX: y",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        test::FakeSocket fresh;
        // Still reading "before" afterwards shows that the url is checked before the socket is
        // given a new target, not just before it is opened.
        fresh.host = "before";
        TimeRequest r{state, fresh, window, clock, [] { return 0; }, mode};
        state.TimeUrl = url;
        window.proxyUse = false;
        try {
            r.StartClick();
            ADD_FAILURE() << "accepted";
        } catch (const Exception& error) {
            EXPECT_EQ(std::string(error.what()), "'" + url + "' は https の url として使えません");
        }
        EXPECT_EQ(fresh.host, "before");
        EXPECT_EQ(fresh.activations, 0);
    }
}

// The buffer takes 29,999 bytes of text plus the NUL. After a and b it holds 20,000; c would make
// 30,000 and is dropped whole, not cut to fit; d still fits and makes 20,500. Dropping one chunk
// thus does not end the collecting.
TEST_F(TimeRequestTest, CollectsChunksThatFitAndDropsThoseThatDoNot) {
    request.StartClick();
    socket.Connect();
    Arrive(std::string(10000, 'a'));
    Arrive(std::string(10000, 'b'));
    Arrive(std::string(10000, 'c'));  // 30000 would not fit with the NUL
    Arrive(std::string(500, 'd'));
    EXPECT_EQ(Reply(), std::string(10000, 'a') + std::string(10000, 'b') + std::string(500, 'd'));

    // A burst larger than a chunk is read 10000 bytes at a time.
    state.ReplyBuffer[0] = '\0';
    socket.incoming = std::string(12000, 'g');
    // The sizes still waiting at each of the two read events. The first event takes 10,000 of the
    // 12,000 bytes and leaves 2,000 for the second, so no single read exceeds a chunk.
    socket.receives = {12000, 2000};
    socket.OnRead();
    EXPECT_EQ(Reply(), std::string(10000, 'g'));
    socket.OnRead();
    EXPECT_EQ(Reply(), std::string(12000, 'g'));
    state.ReplyBuffer[0] = '\0';
    Arrive(std::string(10000, 'a'));
    Arrive(std::string(10000, 'b'));
    Arrive(std::string(500, 'd'));

    // Exactly one byte short of full is appended.
    Arrive(std::string(9499, 'e'));
    EXPECT_EQ(Reply().size(), 29999U);
    Arrive("f");
    EXPECT_EQ(Reply().size(), 29999U);
}

TEST_F(TimeRequestTest, AppendsEachChunkAsTextAndIgnoresEmptyReads) {
    request.StartClick();
    socket.Connect();
    socket.OnRead();  // nothing waiting: -1
    socket.receives.push_back(0);
    socket.OnRead();  // closed: 0
    EXPECT_EQ(Reply(), "");
    EXPECT_EQ(state.Arrivals.Size(), 0U) << "no data arrived yet";

    // The explicit length 7 is needed, since a string built from the bare literal would stop at
    // the NUL. The text ends at "abc", "def" is lost, and the next chunk joins straight on.
    Arrive(std::string("abc\0def", 7));
    Arrive("ghi");
    EXPECT_EQ(Reply(), "abcghi");
}

// The local time compared is that of the arrival holding the time's bytes, not that of the close.
// Arriving at 12:00:05, the server's 12:00:10 is 10 - 5 = 5 s ahead, the same sign as the 10 s
// against the request, so the clock is stepped by 5. Arriving at 12:00:40 it is 10 - 40 = -30 s,
// the opposite sign, so the time came too late to use and the clock is left alone.
TEST_F(TimeRequestTest, ComparesTheServersTimeWithTheLocalTimeItsBytesArrived) {
    // The server's time 12:00:10 is bytes [c - 2, c + 6) around its colon c.
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    const std::string filler(10000, 'a');
    struct Piece {
        std::string bytes;
        int at;  // seconds after 12:00:00 when it arrives
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::string local;  // the "Local" line's time
        // 12:00:10 - local; none when the time came so long after the request
        // that the gap against the request (12:00:10 - 12:00:00 = 10 s) is
        // not a step of the same sign.
        std::optional<long long> step;
        std::size_t arrivals = 0;  // entries in the table; 0: not checked
    };
    // kMaxArrivals - 2 fillers, the time and the trailer make exactly kMaxArrivals entries. The
    // trailer still gets an entry of its own, so the time keeps its arrival at +5 s.
    std::vector<Piece> oneShortOfTheBound(kMaxArrivals - 2, Piece{"x", 0});
    oneShortOfTheBound.push_back({"Date.parse(\"12:00:10\")", 5});
    oneShortOfTheBound.push_back({"trailer", 40});
    // Here the time itself takes the last free entry. The trailer has nowhere to go, so the last
    // entry is stretched over it and takes its moment, +40 s, and the time is then judged by that
    // later moment.
    std::vector<Piece> atTheBound(kMaxArrivals - 1, Piece{"x", 0});
    atTheBound.push_back({"Date.parse(\"12:00:10\")", 5});
    atTheBound.push_back({"trailer", 40});
    // The table is full before the time comes: the last entry must grow to
    // hold it, or no arrival holds it and the close (40 s on) is taken.
    std::vector<Piece> pastAFullTable(kMaxArrivals, Piece{"x", 0});
    pastAFullTable.push_back({"Date.parse(\"12:00:10\")", 5});
    // A read of 0 bytes: the clock moves on to +40 s but nothing is appended, so the last entry
    // keeps the +5 s it got from the time's own chunk.
    pastAFullTable.push_back({"", 40});  // the peer holds the connection
    const Case cases[] = {
        {"in the first chunk, connection held open after it",
         {{head + "Date.parse(\"12:00:10\")", 0}, {"trailer", 40}},
         "12:00:00",
         10},
        {"in a later chunk: headers first, page five seconds later",
         {{head, 0}, {"Date.parse(\"12:00:10\")", 5}, {"trailer", 40}},
         "12:00:05",
         5},
        {"straddling two chunks: the later one",
         {{head + "Date.parse(\"12:00:", 0}, {"10\")", 40}},
         "12:00:40",
         std::nullopt},
        {"straddling at the hours: the later one",
         {{head + "Date.parse(\"1", 0}, {"2:00:10\")", 3}},
         "12:00:03",
         7},
        {"ending exactly where the first chunk ends",
         {{head + "Date.parse(\"12:00:10", 0}, {"\")", 40}},
         "12:00:00",
         10},
        {"after a dropped chunk",
         {{filler, 0}, {filler, 0}, {filler, 20}, {"Date.parse(\"12:00:10\")", 25}},
         "12:00:25",
         std::nullopt,
         3},
        {"one short of the table's bound", oneShortOfTheBound, "12:00:05", 5, kMaxArrivals},
        {"past the table's bound: the last entry takes the newest arrival's time", atTheBound,
         "12:00:40", std::nullopt, kMaxArrivals},
        {"past a full table, the peer holding to +40 s: the last entry grew to hold the time",
         pastAFullTable, "12:00:05", 5, kMaxArrivals},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place because request keeps referring to this very object. The fresh value
        // also empties setCalls, which is checked for each case below.
        clock = test::FakeClock{};
        clock.SetTimeOfDay(12, 0, 0);
        const std::int64_t start = clock.wallSeconds;
        const std::uint32_t startTick = clock.tick;
        // Start and Connect happen at the same tick, so startTick is the moment of the request as
        // well, and the elapsed time can be checked against it.
        request.StartClick();
        socket.Connect();
        for (const Piece& piece : c.pieces) {
            clock.wallSeconds = start + piece.at;
            clock.tick = startTick + static_cast<std::uint32_t>(piece.at * 1000);
            Arrive(piece.bytes);
        }
        if (c.arrivals != 0) {
            EXPECT_EQ(state.Arrivals.Size(), c.arrivals);
        }
        clock.tick += 250;  // the close comes a little after the last data
        // Taken before the close, because the adjustment that sets the clock runs inside
        // PeerCloses.
        const std::int64_t now = clock.wallSeconds;
        socket.PeerCloses();
        const auto& lines = window.log.Lines();
        ASSERT_GE(lines.size(), 5U);
        // The elapsed time still runs from the request to the close.
        EXPECT_EQ(lines[2],
                  "取得に " + std::to_string(clock.tick - startTick) + " ミリ秒かかりました");
        EXPECT_EQ(lines[3], "Server 12:00:10");
        EXPECT_EQ(lines[4], "Local  " + c.local);
        if (!c.step) {
            // Taking the 250 ms off again gives the tick of the last piece. In the cases without a
            // step that is also the moment the time's entry carries, for example 25,000 ms after
            // the request in the case with the dropped chunk.
            EXPECT_EQ(lines.back(), TooLateLine(clock.tick - 250 - startTick));
            EXPECT_TRUE(clock.setCalls.empty());
            continue;
        }
        // The gap is applied to the clock as it reads at the close.
        ASSERT_EQ(clock.setCalls.size(), 1U);
        // With the page at +5 s and the trailer at +40 s, the step is 5 and the clock reads
        // 12:00:40 at the close, so it is set to 12:00:45. Setting it to the server's 12:00:10
        // would put it 35 s back.
        EXPECT_EQ(clock.setCalls[0], now + *c.step);
    }
}

TEST_F(TimeRequestTest, RecordsEachAppendedReadForLookupsByByteRange) {
    clock.SetTimeOfDay(8, 0, 0);
    request.StartClick();
    socket.Connect();
    Arrive("abc");
    const std::int64_t second = clock.wallSeconds + 2;
    clock.wallSeconds = second;
    clock.tick += 2000;
    Arrive(std::string("def\0zz", 6));  // only "def" goes in
    Arrive(std::string("\0q", 2));      // nothing goes in: nothing recorded
    ASSERT_EQ(state.Arrivals.Size(), 2U);

    // Ranges include their begin and exclude their end: "abc" is bytes 0 to 3 and "def" bytes 3 to
    // 6. The range 2 to 4 takes a byte from both, and the later arrival answers, since the text
    // was not complete before it.
    const Arrival* first = state.Arrivals.Holding(0, 3);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->TimeOfDay(), "08:00:00");
    EXPECT_EQ(first->begin, 0U);
    EXPECT_EQ(first->end, 3U);
    const Arrival* later = state.Arrivals.Holding(2, 4);  // straddles: the later one
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->begin, 3U);
    EXPECT_EQ(later->end, 6U);
    EXPECT_EQ(later->TimeOfDay(), "08:00:02");
    EXPECT_EQ(later->localSeconds, second);
    EXPECT_EQ(later->tick, clock.tick);
    EXPECT_EQ(state.Arrivals.Holding(3, 3), nullptr) << "an empty range";
    EXPECT_EQ(state.Arrivals.Holding(6, 9), nullptr) << "bytes that never came";
}

// The Date header arrives at 12:00:00 and says 12:00:10, a gap of 10 s. The close comes at
// 12:00:40 by the local clock, so the clock is set to 12:00:50. Comparing at the close would have
// given -30 s instead. The blank line ends the headers, so the second Date line is body text.
TEST_F(TimeRequestTest, WithSourceDateComparesTheHeaderWithTheArrivalOfItsData) {
    const test::ScopedTimeZone utc("UTC");  // the fake clock's time of day is UTC's
    state.Source = TimeSource::Date;
    clock.SetTimeOfDay(12, 0, 0);  // Tue, 14 Nov 2023
    request.StartClick();
    socket.Connect();
    Arrive("HTTP/1.1 200 OK\r\nDate: Tue, 14 Nov 2023 12:00:10 GMT\r\n\r\n");
    clock.wallSeconds += 40;                            // the peer holds the connection open
    Arrive("Date: Tue, 14 Nov 2023 12:00:50 GMT\r\n");  // body, not a header
    const std::int64_t closedAt = clock.wallSeconds;
    socket.PeerCloses();
    const auto& lines = window.log.Lines();
    ASSERT_EQ(lines.size(), 7U);
    EXPECT_EQ(lines[3], "Server 12:00:10");
    EXPECT_EQ(lines[4], "Local  12:00:00");
    EXPECT_EQ(lines[5], "10 秒のずれがあります");
    // The gap is applied to the clock as it reads at the close.
    EXPECT_EQ(clock.setCalls, std::vector<std::int64_t>{closedAt + 10});
}

TEST_F(TimeRequestTest, ManualFetchEndsWithTheAdjustment) {
    clock.SetTimeOfDay(9, 30, 0);
    request.StartClick();
    socket.Connect();
    // The tick moves but the time of day does not, so the elapsed line says 120 while the gap
    // stays at a full 4 s.
    clock.tick += 120;
    Arrive("HTTP/1.0 200 OK\r\n\r\nDate.parse(\"Tue Dec 15 09:30:04 2026\")");
    socket.PeerCloses();
    const std::vector<std::string> expected{"接続しました [ 192.0.2.10 ]",
                                            "切断されました [ 192.0.2.10 ]",
                                            "取得に 120 ミリ秒かかりました",
                                            "Server 09:30:04",
                                            "Local  09:30:00",
                                            "4 秒のずれがあります",
                                            "時刻を合わせました"};
    EXPECT_EQ(window.log.Lines(), expected);
    EXPECT_EQ(window.closes, 0);
    EXPECT_EQ(clock.sleptMs, 0U);
}

// No reply arrives here at all, so the end of an unattended run does not depend on a time having
// been found. The wait is recorded by the fake clock and costs the test nothing.
TEST_F(TimeRequestTest, UnattendedFetchEndsTheProgramFiveSecondsLater) {
    mode.AutoState = 2;
    request.StartClick();
    socket.Connect();
    socket.PeerCloses();
    EXPECT_EQ(window.log.Lines().back(), kEndOfRunLine);
    EXPECT_EQ(window.drawn, 1);
    EXPECT_EQ(clock.sleptMs, 5000U);
    EXPECT_EQ(window.closes, 1);
}

TEST_F(TimeRequestTest, AnUnattendedFetchSaysWhyItsReplyGaveNoTime) {
    using Kind = NoStepReason::Kind;
    // The line is 13 + 300 characters long; what is reported is its first 200, the 13 of "HTTP/1.0
    // 200 " and 187 of the x.
    const std::string longLine = "HTTP/1.0 200 " + std::string(300, 'x');
    struct Case {
        const char* name;
        bool unattended;
        TimeSource source;
        std::string reply;
        std::optional<NoStepReason> told;
    };
    // A case without a reason is one where a time could be read, or manual use. The 407 and 503
    // rows do carry a readable time, 30 s ahead, and still give a reason and no step: the proxy's
    // status outweighs whatever its reply contains. The first line is reported as it came, even
    // when it is not an HTTP status line.
    const Case cases[] = {
        {"a proxy's error page", true, TimeSource::Page,
         "HTTP/1.0 500 Unable to connect\r\nContent-Type: text/html\r\n\r\n<p>refused</p>",
         NoStepReason{Kind::NoTime, "HTTP/1.0 500 Unable to connect"}},
        {"the keyword but no colon after it", true, TimeSource::Page,
         "Date.parse is not here\nHTTP", NoStepReason{Kind::NoTime, "Date.parse is not here"}},
        {"the proxy asks for a login", true, TimeSource::Page,
         "HTTP/1.1 407 Proxy Authentication Required\r\n\r\nDate.parse(\"10:00:30\")",
         NoStepReason{Kind::ProxyLogin, "HTTP/1.1 407 Proxy Authentication Required"}},
        {"the proxy's failed forward", true, TimeSource::Date,
         "HTTP/1.1 503 Service Unavailable\r\nDate: Tue, 14 Nov 2023 10:00:30 GMT\r\n\r\n",
         NoStepReason{Kind::ProxyFailed, "HTTP/1.1 503 Service Unavailable"}},
        {"a first line cut to 200 bytes", true, TimeSource::Page, longLine + "\r\n",
         NoStepReason{Kind::NoTime, longLine.substr(0, 200)}},
        {"no Date header", true, TimeSource::Date, "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nDate: no",
         NoStepReason{Kind::NoDate, "HTTP/1.1 200 OK"}},
        {"a time within two seconds", true, TimeSource::Page, "Date.parse(\"10:00:01\")",
         std::nullopt},
        {"a time a minute off", true, TimeSource::Page, "Date.parse(\"10:05:00\")", std::nullopt},
        {"a usable Date header", true, TimeSource::Date,
         "HTTP/1.1 200 OK\r\nDate: Tue, 14 Nov 2023 10:00:00 GMT\r\n\r\n", std::nullopt},
        {"manual use: the log says it", false, TimeSource::Page, "HTTP/1.0 500 x\r\n",
         std::nullopt},
    };
    const test::ScopedTimeZone utc("UTC");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.noStep.clear();
        window.log.Clear();
        mode.AutoState = c.unattended ? 2 : 0;
        state.Source = c.source;
        clock.SetTimeOfDay(10, 0, 0);  // Tue, 14 Nov 2023
        request.StartClick();
        socket.Connect();
        if (!c.reply.empty()) {
            Arrive(c.reply);
        }
        socket.PeerCloses();
        ASSERT_EQ(window.noStep.size(), c.told ? 1U : 0U);
        EXPECT_TRUE(clock.stepCalls.empty());
        if (c.told) {
            EXPECT_EQ(window.noStep[0].kind, c.told->kind);
            EXPECT_EQ(window.noStep[0].statusLine, c.told->statusLine);
            // Both flags are about an incomplete reply. Here the peer closed and nothing was
            // dropped, so neither may be set.
            EXPECT_FALSE(window.noStep[0].stillComing);
            EXPECT_FALSE(window.noStep[0].tooLong);
            // Without a time the log holds the elapsed line alone; the
            // proxy's own reply says so there too.
            const auto& lines = window.log.Lines();
            const bool proxys =
                c.told->kind == Kind::ProxyLogin || c.told->kind == Kind::ProxyFailed;
            // Connected, disconnected, elapsed time and the end-of-run line make four; the proxy's
            // own line comes between the last two and makes five.
            ASSERT_EQ(lines.size(), proxys ? 5U : 4U);
            EXPECT_EQ(lines[2].rfind("取得に ", 0), 0U) << lines[2];
            if (proxys) {
                EXPECT_EQ(lines[3],
                          c.told->kind == Kind::ProxyLogin ? kProxyLoginLine : kProxyFailedLine);
            }
            EXPECT_EQ(lines.back(), kEndOfRunLine);
        }
    }
}

// When not one byte of a reply came, the run says so and why, and nothing
// about a keyword or a first line.
TEST_F(TimeRequestTest, AnUnattendedFetchWithoutAReplySaysWhyNoneCame) {
    using Kind = NoStepReason::Kind;
    mode.AutoState = 2;
    const std::string lookup = "'ASync Lookup' API でWindows ソケットエラー: x (-2)";
    struct Case {
        const char* name;
        bool connects;
        std::string reason;  // the socket's, with its disconnect event
        std::string detail;
    };
    // A reason that came from the socket is passed on unchanged. When the peer closes without one,
    // the request words the detail itself and names the host and port it was connected to.
    const Case cases[] = {
        {"the name lookup failed", false, lookup, lookup},
        {"the CONNECT was refused", false, "プロキシが CONNECT a:443 を断りました: HTTP/1.1 403 x",
         "プロキシが CONNECT a:443 を断りました: HTTP/1.1 403 x"},
        {"the server closed without a byte", true, "",
         std::string("接続先が何も送らずに切断しました [ ") + kDefaultTimeHost + ":80 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.noStep.clear();
        window.log.Clear();
        // A reply of an earlier fetch is never read again.
        Arrive("HTTP/1.0 200 OK\r\n\r\nDate.parse 10:00:30");
        request.StartClick();
        if (c.connects) {
            socket.Connect();
            socket.PeerCloses();
        } else {
            socket.FailsBeforeConnecting(c.reason);
        }
        ASSERT_EQ(window.noStep.size(), 1U);
        EXPECT_EQ(window.noStep[0].kind, Kind::NoReply);
        EXPECT_EQ(window.noStep[0].detail, c.detail);
        // The planted reply has a first line, so an empty one here shows that the old text was
        // gone before the outcome was judged.
        EXPECT_EQ(window.noStep[0].statusLine, "");
        EXPECT_TRUE(clock.stepCalls.empty());
    }
}

// The watchdog names what it waited for, and where, in the log and to the
// run's end; a reply it cut while still coming says so.
TEST_F(TimeRequestTest, TheWatchdogSaysWhatNeverAnswered) {
    using Waiting = ClientSocket::Waiting;
    mode.AutoState = 2;
    struct Case {
        const char* name;
        std::string url;
        bool proxy;
        Waiting waiting;  // Nothing: the connection is made
        std::string line;
    };
    // The address in brackets is the party being waited for, not simply the one connected to.
    // Lookup, connection and CONNECT wait for the proxy; a TLS handshake waits for the url's host
    // even through the proxy. A plain http request is answered by the proxy, one inside TLS by the
    // url's host. An IPv6 host gets its brackets back so that its port can be told apart.
    const Case cases[] = {
        {"the proxy's name", DefaultTimeUrl(), true, Waiting::Lookup,
         "名前解決が 10 秒以内に終わりませんでした [ proxy.test:8080 ]"},
        {"the proxy's connection", DefaultTimeUrl(), true, Waiting::Connect,
         "接続に 10 秒以内に応答がありませんでした [ proxy.test:8080 ]"},
        {"the server's connection", DefaultTimeUrl(), false, Waiting::Connect,
         std::string("接続に 10 秒以内に応答がありませんでした [ ") + kDefaultTimeHost + ":80 ]"},
        {"the proxy's CONNECT", "https://[::1]:8443/t", true, Waiting::Tunnel,
         "CONNECT [::1]:8443 に 10 秒以内に応答がありませんでした [ proxy.test:8080 ]"},
        {"the TLS handshake through the proxy", "https://time.test/t", true, Waiting::Handshake,
         "TLS ハンドシェイクに 10 秒以内に応答がありませんでした [ time.test:443 ]"},
        {"the TLS handshake", "https://time.test:8443/t", false, Waiting::Handshake,
         "TLS ハンドシェイクに 10 秒以内に応答がありませんでした [ time.test:8443 ]"},
        {"the request, through the proxy", DefaultTimeUrl(), true, Waiting::Nothing,
         "要求に 10 秒以内に応答がありませんでした [ proxy.test:8080 ]"},
        {"the request inside TLS", "https://time.test/t", true, Waiting::Nothing,
         "要求に 10 秒以内に応答がありませんでした [ time.test:443 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.noStep.clear();
        window.proxyUse = c.proxy;
        window.server = "proxy.test";
        state.TimeUrl = c.url;
        request.StartClick();
        // Cleared after Start, so that the line looked for below can come from nothing but the
        // connect event or the watchdog.
        window.log.Clear();
        if (c.waiting == Waiting::Nothing) {
            socket.Connect();
        }
        socket.waiting = c.waiting;
        request.WatchdogExpired(10);
        // The socket is reused by the next case, which must not begin with this one's stage. The
        // watchdog has also closed it, so the next Start finds it free to open.
        socket.waiting = Waiting::Nothing;
        EXPECT_FALSE(socket.active);
        ASSERT_EQ(window.noStep.size(), 1U);
        EXPECT_EQ(window.noStep[0].kind, NoStepReason::Kind::Unanswered);
        EXPECT_EQ(window.noStep[0].detail, c.line);
        const auto& lines = window.log.Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    }

    // Nothing under way (a failure already said why): nothing more.
    window.noStep.clear();
    window.log.Clear();
    request.WatchdogExpired(10);
    EXPECT_TRUE(window.noStep.empty());
    EXPECT_TRUE(window.log.Lines().empty());

    // A reply without a time, cut while still coming.
    state.TimeUrl = DefaultTimeUrl();
    request.StartClick();
    socket.Connect();
    Arrive("HTTP/1.0 200 OK\r\n\r\n<p>still coming");
    request.WatchdogExpired(10);
    ASSERT_EQ(window.noStep.size(), 1U);
    // Bytes had arrived, so the reason is a reply without a time, not an unanswered request.
    // stillComing tells it apart from a reply that the peer itself had ended.
    EXPECT_EQ(window.noStep[0].kind, NoStepReason::Kind::NoTime);
    EXPECT_TRUE(window.noStep[0].stillComing);
    EXPECT_EQ(window.noStep[0].statusLine, "HTTP/1.0 200 OK");
}

// The collector keeps its 30000-byte rule, but what it joined across a drop
// was never side by side: no time, and no Date header, is read from there.
TEST_F(TimeRequestTest, NothingIsReadAcrossThePlaceWhereBytesWereDropped) {
    const test::ScopedTimeZone utc("UTC");
    const std::string filler(10000, 'a');
    // A chunk of the size the collector reads, `text` padded with `pad`.
    const auto chunkOf = [](std::string text, char pad) {
        text.resize(10000, pad);
        return text;
    };
    // A page whose time straddles byte 20000: its third chunk does not fit.
    const std::string head = std::string(9984, 'b') + "Date.parse(\"10:0";
    ASSERT_EQ(head.size(), 10000U);
    struct Case {
        const char* name;
        TimeSource source;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;  // after the elapsed line
    };
    const std::string date = "Date: Tue, 14 Nov 2023 10:00:30 GMT\r\n";
    // Each refused row would read as a good time if the join were ignored: `10:0` and `0:30` on
    // either side of the drop make 10:00:30. After a NUL the bytes lost are those of the same
    // chunk, "lost" here, so the join is at byte 16. In the header row the dropped chunk held an
    // Age of 600, which says the reply is ten minutes old; without it the Date would look fresh.
    // Text wholly on one side of the drop is used as usual.
    const Case cases[] = {
        {"the time runs across a dropped chunk",
         TimeSource::Page,
         {filler, head, std::string(10000, 'c'), "0:30\")</script>"},
         {kStitchedLine}},
        {"the time runs across the bytes after a NUL",
         TimeSource::Page,
         {std::string("Date.parse(\"10:0\0lost", 21), "0:30\")"},
         {kStitchedLine}},
        {"the time wholly after the drop",
         TimeSource::Page,
         {filler, filler, filler, "Date.parse(\"10:00:30\")"},
         {"Server 10:00:30", "Local  10:00:00", "30 秒のずれがあります", "時刻を合わせました"}},
        {"the header block runs across a dropped chunk (an Age may be lost)",
         TimeSource::Date,
         {chunkOf("HTTP/1.1 200 OK\r\nX-Pad: ", 'p'), filler, chunkOf("\r\nAge: 600\r\nX: ", 'q'),
          "\r\n" + date + "\r\n"},
         {kStitchedLine}},
        {"the header block wholly before the drop",
         TimeSource::Date,
         {chunkOf("HTTP/1.1 200 OK\r\n" + date + "\r\n", 'p'), filler, filler, "x"},
         {"Server 10:00:30", "Local  10:00:00", "30 秒のずれがあります", "時刻を合わせました"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.log.Clear();
        clock = test::FakeClock{};
        clock.SetTimeOfDay(10, 0, 0);  // Tue, 14 Nov 2023
        state.Source = c.source;
        request.StartClick();
        socket.Connect();
        for (const std::string& chunk : c.chunks) {
            Arrive(chunk);
        }
        socket.PeerCloses();
        std::vector<std::string> lines = window.log.Lines();
        ASSERT_GE(lines.size(), 3U);
        EXPECT_EQ(lines[2].rfind("取得に ", 0), 0U) << lines[2];
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), c.lines);
        // A step is asked for exactly when the log ends with the line saying that the clock was
        // set; a stitched reply must not touch the clock.
        EXPECT_EQ(clock.stepCalls.size(), c.lines.back() == "時刻を合わせました" ? 1U : 0U);
    }

    // Unattended, a keyword in what was not kept is told as such.
    mode.AutoState = 2;
    window.noStep.clear();
    state.Source = TimeSource::Page;
    request.StartClick();
    socket.Connect();
    Arrive(filler);
    Arrive(filler);
    // 9,970 + 22 characters, padded to 10,000: the third full chunk, so it is dropped whole and
    // the keyword with it. What was kept holds fillers alone, and tooLong keeps that from being
    // told as a page without the keyword.
    Arrive(chunkOf(std::string(9970, 'c') + "Date.parse(\"10:00:30\")", 'c'));
    socket.PeerCloses();
    ASSERT_EQ(window.noStep.size(), 1U);
    EXPECT_EQ(window.noStep[0].kind, NoStepReason::Kind::NoTime);
    EXPECT_TRUE(window.noStep[0].tooLong);
}

// Seams are kept exactly up to the table's size; past it, text beyond the
// last seam kept counts as stitched.
TEST(ReplyDrops, KnowsEverySeamUpToItsTableAndIsCautiousPastIt) {
    ReplyDrops drops;
    EXPECT_FALSE(drops.Spans(0, 100)) << "nothing dropped";
    drops.NoteDrop(false);
    EXPECT_FALSE(drops.Spans(0, 100)) << "a drop at the end joins nothing";
    drops.NoteAppend(10);
    // The seam is at 10. A range spans it when the seam lies strictly inside, as 10 does in 9 to
    // 11; a range that merely touches it was received in one piece.
    EXPECT_TRUE(drops.Spans(9, 11));
    EXPECT_FALSE(drops.Spans(10, 20)) << "text that starts at the seam";
    EXPECT_FALSE(drops.Spans(0, 10)) << "text that ends at the seam";
    EXPECT_FALSE(drops.TooLong());
    // With the seam at 10 this fills the table: seams at 20, 30 and so on, the last at 10 *
    // kMaxSeams. The checks below take that to be 640, so their numbers have to change along with
    // the size of the table.
    for (std::size_t i = 1; i < kMaxSeams; ++i) {
        drops.NoteDrop(true);
        drops.NoteAppend(10 + 10 * i);
    }
    EXPECT_TRUE(drops.TooLong());
    EXPECT_FALSE(drops.Spans(631, 640)) << "between the last two seams kept";
    EXPECT_FALSE(drops.Spans(640, 700)) << "after the last seam, none more";
    drops.NoteDrop(false);
    drops.NoteAppend(700);  // not kept
    // The same range was clear a moment ago. The new seam at 700 found no room, so its place is
    // unknown and whatever reaches beyond 640 is now refused. Ranges up to 640 are still answered
    // exactly.
    EXPECT_TRUE(drops.Spans(640, 700)) << "past the last seam kept";
    EXPECT_FALSE(drops.Spans(635, 640));
}

// The correction is converted during the disconnect event, and the error leaves that handler
// before the wait and the closing are reached. An unattended window thus stays open with the
// error.
TEST_F(TimeRequestTest, ABadCorrectionSkipsTheExitPath) {
    mode.AutoState = 2;
    window.adjust = "x";
    request.StartClick();
    socket.Connect();
    Arrive("Date.parse 10:00:00");
    EXPECT_THROW(socket.PeerCloses(), EConvertError);
    EXPECT_EQ(window.closes, 0);
    EXPECT_EQ(clock.sleptMs, 0U);
}

TEST_F(TimeRequestTest, StartWhileConnected) {
    window.proxyUse = true;
    window.server = "Proxy.Example";
    request.StartClick();
    socket.Connect();
    window.log.Append("line");

    // Same settings (the host compared ignoring case): the log is cleared and
    // the fetch in progress goes on.
    window.server = "proxy.example";
    request.StartClick();
    EXPECT_TRUE(window.log.Lines().empty());
    EXPECT_EQ(socket.activations, 1);
    EXPECT_TRUE(socket.active);

    // A changed target is refused by the socket; nothing changes.
    window.port = "3128";
    try {
        request.StartClick();
        FAIL() << "no error";
    } catch (const ESocketError& e) {
        EXPECT_STREQ(e.what(), kSocketBusyText);
    }
    EXPECT_EQ(socket.port, 8080);
    window.proxyUse = false;
    EXPECT_THROW(request.StartClick(), ESocketError);
    // The lower-case spelling has replaced that of the first Start, because names that differ in
    // case alone are not a changed target. The refused direct target has left no trace.
    EXPECT_EQ(socket.host, "proxy.example");
}

// A reply 30 s ahead of the local clock.
void ReplyThirtySecondsAhead(test::FakeClock& clock, test::FakeSocket& socket) {
    clock.SetTimeOfDay(9, 30, 0);
    socket.Connect();
    socket.incoming = "Date.parse(\"09:30:30\")";
    socket.receives.push_back(static_cast<int>(socket.incoming.size()));
    socket.OnRead();
    socket.PeerCloses();
}

TEST_F(TimeRequestTest, AStepsLateLinesGoOnlyToTheFetchThatAskedForThem) {
    test::FakeStepper stepper;
    // Held by pointer so that the test can destroy the request while the stepper still keeps the
    // sinks it was given. The fixture's own request gets no events here, since the callbacks are
    // pointed at this one.
    auto owned = std::make_unique<TimeRequest>(
        state, socket, window, clock, [] { return 0; }, mode, &stepper);
    socket.OnConnect = [&] { owned->ClientSocket1Connect(); };
    socket.OnRead = [&] { owned->ClientSocket1Read(); };
    socket.OnDisconnect = [&] { owned->ClientSocket1Disconnect(); };

    owned->StartClick();
    ReplyThirtySecondsAhead(clock, socket);
    ASSERT_EQ(stepper.requests.size(), 1U);
    EXPECT_EQ(stepper.requests[0].offsetMicros, 30'500'000) << "to the middle of the page's second";
    EXPECT_FALSE(stepper.requests[0].unattended);
    EXPECT_TRUE(clock.setCalls.empty()) << "the stepper, not the request, sets the clock";
    EXPECT_EQ(window.log.Lines().back(), "30 秒のずれがあります");
    // A sink is the way back into the log for one fetch's step. The answer may come long after the
    // disconnect event has returned, so the sink itself has to know whether its fetch is still the
    // current one.
    stepper.sinks[0]("answer 1");
    EXPECT_EQ(window.log.Lines().back(), "answer 1");

    // A new fetch clears the log: a late answer of the old one is dropped,
    // the new one's is shown.
    owned->StartClick();
    ReplyThirtySecondsAhead(clock, socket);
    stepper.sinks[0]("late answer 1");
    stepper.sinks[1]("answer 2");
    EXPECT_EQ(std::count(window.log.Lines().begin(), window.log.Lines().end(), "late answer 1"), 0);
    EXPECT_EQ(window.log.Lines().back(), "answer 2");

    // Once the request is gone, so is its log.
    const std::size_t before = window.log.Lines().size();
    // The callbacks dereference owned, so they are taken away before it is destroyed.
    socket.OnConnect = socket.OnRead = socket.OnDisconnect = nullptr;
    owned.reset();
    // The sink outlives the request that made it. It must notice this and do nothing, rather than
    // write through an object that no longer exists.
    stepper.sinks[1]("after the end");
    EXPECT_EQ(window.log.Lines().size(), before);
}

TEST_F(TimeRequestTest, UnattendedTheStepsLinesComeBeforeTheEnd) {
    test::FakeWay way;
    test::FakeProbe probe;
    probe.active = true;
    // Unlike the fake stepper above, which waits to be told, this chain delivers its lines within
    // the disconnect event. They therefore stand before the end-of-run line. It is declared before
    // the request that points to it and so outlives it.
    StepChain chain({&way}, &probe);
    TimeRequest unattended{state, socket, window, clock, [] { return 0; }, mode, &chain};
    socket.OnConnect = [&] { unattended.ClientSocket1Connect(); };
    socket.OnRead = [&] { unattended.ClientSocket1Read(); };
    socket.OnDisconnect = [&] { unattended.ClientSocket1Disconnect(); };
    mode.AutoState = 2;
    unattended.StartClick();
    ReplyThirtySecondsAhead(clock, socket);
    ASSERT_EQ(way.requests.size(), 1U);
    EXPECT_TRUE(way.requests[0].unattended);
    const auto& lines = window.log.Lines();
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"30 秒のずれがあります", kClockSetLine, kAutoSyncWarning,
                                        kEndOfRunLine}));
    EXPECT_EQ(probe.asked, std::vector<bool>{true});
}

}  // namespace
}  // namespace adjust

namespace adjust {
namespace {

// Answers every login with a fixed header and records what it was told.
class FixedLogin final : public ProxyLogin {
public:
    std::string header = "Basic dTpw";
    std::vector<std::vector<std::string>> asked;
    std::vector<LoginOutcome> outcomes;
    LoginAnswer Answer(const LoginRequest& request) override {
        asked.push_back(request.offered);
        LoginAnswer answer;
        answer.scheme = "Basic";
        if (header.empty()) {
            answer.why = "none here";
        } else {
            answer.authorization = SecretText(header);
        }
        return answer;
    }
    void Outcome(std::uint64_t /*ticket*/, LoginOutcome outcome) override {
        outcomes.push_back(outcome);
    }
};

const std::string kChallenge =
    "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n";

class ProxyLoginTest : public TimeRequestTest {
protected:
    FixedLogin login;
    void SetUp() override {
        // The base wires the socket's events and sets the url first; the proxy settings below are
        // then read at the next Start.
        TimeRequestTest::SetUp();
        window.proxyUse = true;
        window.server = "127.0.0.1";
        window.port = "3128";
        request.SetProxyLogin(&login);
    }
    // One connection: made, `reply` arrives, the peer closes; what the
    // disconnect throws, or empty.
    std::string Answer(const std::string& reply) {
        socket.Connect();
        Arrive(reply);
        try {
            socket.PeerCloses();
        } catch (const Exception& error) {
            return error.what();
        }
        return {};
    }
};

TEST_F(ProxyLoginTest, A407IsAnsweredOnceOnANewConnectionAndNothingElseIs) {
    request.StartClick();
    EXPECT_EQ(Answer(kChallenge), "");
    ASSERT_EQ(login.asked.size(), 1U);
    EXPECT_EQ(login.asked[0], std::vector<std::string>{"Basic"});
    EXPECT_EQ(socket.activations, 2);
    // sent gathers the bytes of both connections, so it is emptied to see the retry's request
    // alone.
    socket.sent.clear();
    EXPECT_EQ(Answer("HTTP/1.0 200 OK\r\n\r\nDate.parse(\"x 00:00:00\")\r\n"), "");
    EXPECT_EQ(socket.sent, BuildTimeRequest(state.TimeUrl, "Basic dTpw"));
    EXPECT_EQ(login.outcomes, std::vector<LoginOutcome>{LoginOutcome::Accepted});

    // A new fetch starts without the login; a 407 to its retry ends it.
    request.StartClick();
    socket.sent.clear();
    EXPECT_EQ(Answer(kChallenge), "");
    EXPECT_EQ(socket.sent, BuildTimeRequest(state.TimeUrl)) << "no login before a 407";
    EXPECT_EQ(Answer(kChallenge), "プロキシ 127.0.0.1:3128 がログイン (Basic) を拒みました");
    // Two connections for each of the two fetches make 4. The second 407 ends the fetch with an
    // error and reports the login as refused, instead of asking for it again.
    EXPECT_EQ(socket.activations, 4) << "no third connection";
    EXPECT_EQ(login.outcomes,
              (std::vector<LoginOutcome>{LoginOutcome::Accepted, LoginOutcome::Refused}));

    // Without a proxy a 407 is just a reply.
    window.proxyUse = false;
    request.StartClick();
    EXPECT_EQ(Answer(kChallenge), "");
    // Asked once in each of the two fetches through the proxy, and not again for the direct one.
    EXPECT_EQ(login.asked.size(), 2U) << "not asked";
}

TEST_F(ProxyLoginTest, WithoutALoginThe407EndsTheFetchWithItsLine) {
    login.header.clear();
    request.StartClick();
    EXPECT_EQ(Answer(kChallenge), "none here");
    EXPECT_EQ(socket.activations, 1);
    EXPECT_NE(std::find(window.log.Lines().begin(), window.log.Lines().end(), "none here"),
              window.log.Lines().end());

    // This request has had no login attached, so the 407 ends it with a line of its own that names
    // the proxy. OnRead still goes to the fixture's request; that works because both share state
    // and socket, so the reply lands in the buffer that this one reads at the disconnect.
    TimeRequest bare{state, socket, window, clock, [] { return 0; }, mode};
    socket.OnDisconnect = [&bare] { bare.ClientSocket1Disconnect(); };
    socket.OnConnect = [&bare] { bare.ClientSocket1Connect(); };
    bare.StartClick();
    EXPECT_EQ(Answer(kChallenge), "プロキシ 127.0.0.1:3128 がログインを求めています");
}

TEST_F(ProxyLoginTest, ConnectCarriesTheLoginAfterItsOwn407) {
    state.TimeUrl = "https://time.test/cgi-bin/JST.pl";
    socket.OnDisconnect = [this] { request.ClientSocket1Disconnect(); };
    request.StartClick();
    ASSERT_TRUE(socket.tls && socket.tls->tunnel);
    socket.TunnelRefused(kChallenge);
    // One entry for each CONNECT: the first goes out without a login, and the second carries it
    // after the proxy's 407. The retry is started within TunnelRefused.
    EXPECT_EQ(socket.tunnelAuthorizations, (std::vector<std::string>{"", "Basic dTpw"}));
    socket.sent.clear();
    socket.Connect();
    EXPECT_EQ(socket.sent.find("Proxy-Authorization"), std::string::npos)
        << "the login goes to the proxy, never inside the tunnel";
    try {
        socket.TunnelRefused(kChallenge);
        ADD_FAILURE() << "a second 407 must end the fetch";
    } catch (const Exception& error) {
        EXPECT_STREQ(error.what(), "プロキシ 127.0.0.1:3128 がログイン (Basic) を拒みました");
    }
    EXPECT_EQ(socket.activations, 2);
}

TEST_F(ProxyLoginTest, TheLoginCountsAsAcceptedOnlyWhenTheProxyAnsweredItsRetry) {
    const std::string kTime = "HTTP/1.0 200 OK\r\n\r\nDate.parse(\"x 00:00:00\")\r\n";
    struct Case {
        const char* name;
        bool https;
        std::function<void()> retryEnds;
        LoginOutcome told;
    };
    const std::vector<Case> cases = {
        {"refused connection", false, [&] { socket.FailsBeforeConnecting("接続できません"); },
         LoginOutcome::Unknown},
        {"closed without a byte", false, [&] { (void)Answer(""); }, LoginOutcome::Unknown},
        {"the watchdog before a byte", false,
         [&] {
             socket.Connect();
             request.WatchdogExpired(10);
         },
         LoginOutcome::Unknown},
        {"cut inside the status line", false, [&] { (void)Answer("HTTP/1.0 40"); },
         LoginOutcome::Unknown},
        {"the time page", false, [&] { (void)Answer(kTime); }, LoginOutcome::Accepted},
        {"a 407 again", false, [&] { (void)Answer(kChallenge); }, LoginOutcome::Refused},
        {"CONNECT refused with 403", true,
         [&] { socket.FailsBeforeConnecting("CONNECT が拒まれました (403 Forbidden)"); },
         LoginOutcome::Unknown},
        {"the tunnel opened", true, [&] { (void)Answer(kTime); }, LoginOutcome::Accepted},
        {"CONNECT's 407 again", true,
         [&] {
             // The second 407 throws out of the event. It is caught here because this case is
             // about the outcome told to the login, not about the error.
             try {
                 socket.TunnelRefused(kChallenge);
             } catch (const Exception&) {
             }
         },
         LoginOutcome::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        login.outcomes.clear();
        state.TimeUrl = c.https ? "https://time.test/cgi-bin/JST.pl" : DefaultTimeUrl();
        request.StartClick();
        // Brings both kinds of fetch to the same point, a retry under way with the login: an https
        // url gets its 407 in answer to CONNECT, a plain one in answer to the request itself.
        if (c.https) {
            socket.TunnelRefused(kChallenge);
        } else {
            EXPECT_EQ(Answer(kChallenge), "");
        }
        try {
            c.retryEnds();
        } catch (const Exception&) {
        }
        // Comparing the whole list also proves that the login is told exactly once per retry,
        // however that retry ends.
        EXPECT_EQ(login.outcomes, std::vector<LoginOutcome>{c.told});
    }
}

}  // namespace
}  // namespace adjust
