// The client socket with TLS under a whole fetch: the time request over
// TlsClientSocket to a loopback HTTPS origin (OpenSSL) with certificates made
// here by `openssl`, trusted through SSL_CERT_FILE, as the program is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dialup/dialupstate.h"
#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "net/tlsclientsocket.h"
#include "net/tlsmodule.h"
#include "support/fakeclock.h"
#include "support/loopback.h"
#include "support/tlsorigin.h"
#include "support/wholefetch.h"

namespace adjust {
namespace {

using test::ErrorsCaught;
using test::TestServer;
using test::TlsOrigin;
using test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kPage =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
    "<html><script>var t = Date.parse(\"Jan 1, 2024 12:35:26 GMT+0900\");</script></html>\n";

// Always on, directly or (with `proxyPort`) through a proxy on loopback.
class DirectWindow final : public FetchWindow {
public:
    MemoryRunLog log;
    std::string proxyPort;
    int LanType() const override { return 1; }
    bool ProxyUse() const override { return !proxyPort.empty(); }
    std::string ServerText() const override { return proxyPort.empty() ? "" : "127.0.0.1"; }
    std::string PortText() const override { return proxyPort; }
    std::string AdjustText() const override { return "0"; }
    RunLog& Log() override { return log; }
    void ProcessMessagesUntilDrawn() override {}
    void CloseMainWindow() override {}
};

// The TLS module built for the program, loaded once for the whole test
// process as the program loads it.
TlsModule& BuiltModule() {
    static TlsModule module({ADJUST_TLS_MODULE});
    return module;
}

// One fetch of `url` over a TlsClientSocket, run until its disconnect event.
struct Fetch {
    FetchState state;
    test::FakeClock clock;
    DirectWindow window;
    RunMode mode;
    TlsClientSocket socket{BuiltModule()};
    TimeRequest request{state, socket, window, clock, [] { return kDialupConnected; }, mode};
    ErrorsCaught errors;
    int disconnects = 0;
    std::string reply;  // ReplyBuffer as the disconnect event found it

    explicit Fetch(const std::string& url) {
        setenv("SSL_CERT_FILE", (test::TestCertificates() + "/ca.pem").c_str(), 1);
        state.TimeUrl = url;
        state.TimeKeyword = "Date.parse";
        clock.SetTimeOfDay(12, 34, 56);
        socket.OnConnect = [this] { request.ClientSocket1Connect(); };
        socket.OnRead = [this] { request.ClientSocket1Read(); };
        socket.OnDisconnect = [this] {
            ++disconnects;
            reply = state.ReplyBuffer.data();
            request.ClientSocket1Disconnect();
        };
    }
    // Starts and waits for the end: a disconnect event (and the error that
    // follows it, when `error`).
    void Run(bool error) {
        request.StartClick();
        ASSERT_TRUE(WaitUntil(
            [&] { return disconnects > 0 && (!error || !errors.messages.empty()); }, 10000));
    }
};

TlsOrigin::Options Serving(const std::string& name, std::string page = kPage,
                           bool closeNotify = true, bool holdOpen = false) {
    const std::string dir = test::TestCertificates();
    return {dir + "/" + name + ".pem", dir + "/" + name + ".key", closeNotify,
            [page] { return page; }, holdOpen};
}

const std::vector<std::string> kFetched = {"接続しました [ 127.0.0.1 ]",
                                           "切断されました [ 127.0.0.1 ]",
                                           "取得に 0 ミリ秒かかりました",
                                           "Server 12:35:26",
                                           "Local  12:34:56",
                                           "30 秒のずれがあります",
                                           "時刻を合わせました"};

// A small HTTP proxy on loopback that answers CONNECT with the bytes it is
// given, as they stand, and then (when told to) carries the bytes both ways
// between the client and the origin until either side ends.
class ConnectProxy {
public:
    ConnectProxy(std::string answer, std::uint16_t origin, bool relay)
        : answer_(std::move(answer)), origin_(origin), relay_(relay) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = Loopback(0);
        socklen_t size = sizeof at;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
            ::listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0) {
            throw std::runtime_error("proxy: cannot listen on loopback");
        }
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ConnectProxy() {
        const char stop = 1;
        (void)::write(wake_[1], &stop, 1);
        thread_.join();
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Request() {
        const std::lock_guard lock(mutex_);
        return request_;
    }

private:
    static sockaddr_in Loopback(std::uint16_t port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        return at;
    }

    // Waits (bounded) until `fd` is readable; false when stopped or timed out.
    bool Readable(int fd) const {
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
        return ::poll(fds.data(), fds.size(), 10000) > 0 && (fds[1].revents & POLLIN) == 0;
    }

    void Serve() {
        if (!Readable(listen_)) {
            return;
        }
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        std::string request;
        std::array<char, 4096> chunk{};
        while (request.find("\r\n\r\n") == std::string::npos && Readable(client)) {
            const ssize_t n = ::recv(client, chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                break;
            }
            request.append(chunk.data(), static_cast<std::size_t>(n));
        }
        {
            const std::lock_guard lock(mutex_);
            request_ = request;
        }
        (void)::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        if (relay_) {
            Relay(client);
        } else {
            // Holds the connection, as a proxy that waits for more would.
            (void)Readable(client);
        }
        ::close(client);
    }

    void Relay(int client) {
        const int origin = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in at = Loopback(origin_);
        if (::connect(origin, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            ::close(origin);
            return;
        }
        std::array<pollfd, 3> fds{
            {{client, POLLIN, 0}, {origin, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
        std::array<char, 16384> chunk{};
        int open = 2;
        while (open > 0 && ::poll(fds.data(), fds.size(), 10000) > 0 &&
               (fds[2].revents & POLLIN) == 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) {
                    continue;
                }
                const int to = i == 0 ? origin : client;
                const ssize_t n = ::recv(fds[i].fd, chunk.data(), chunk.size(), 0);
                if (n <= 0) {
                    ::shutdown(to, SHUT_WR);  // pass the end on
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                (void)::send(to, chunk.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        ::close(origin);
    }

    std::string answer_;
    std::uint16_t origin_;
    bool relay_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

std::string Url(std::uint16_t port, const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(port) + "/cgi-bin/JST.pl";
}

TEST(TlsFetch, AGoodCertificateFetchesThePageWithOrWithoutCloseNotify) {
    // A long page comes in several records and reads; the whole of it lands
    // in the reply buffer, decrypted, and the server's close ends the fetch
    // whether or not it said close_notify first.
    const std::string longPage = kPage + std::string(20000, 'x') + "\nDate.parse(\"x 12:35:27\")\n";
    struct Row {
        std::string name;
        std::string page;
        bool closeNotify;
        std::string host;
    };
    const std::vector<Row> rows = {
        {"close_notify", kPage, true, "localhost"},
        {"TCP close only", kPage, false, "LOCALHOST"},
        {"long page, TCP close only", longPage, false, "localhost"},
        {"IP address in the url", kPage, true, "127.0.0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TlsOrigin origin(Serving("good", row.page, row.closeNotify));
        Fetch fetch(Url(origin.Port(), row.host));
        fetch.Run(false);
        EXPECT_EQ(fetch.errors.messages, std::vector<std::string>{});
        EXPECT_EQ(fetch.disconnects, 1);
        EXPECT_EQ(fetch.reply.size(), row.page.size());
        EXPECT_TRUE(fetch.reply == row.page) << "the reply differs from the page";
        EXPECT_THAT(fetch.window.log.Lines(),
                    ElementsAre("接続しました [ 127.0.0.1 ]", "切断されました [ 127.0.0.1 ]",
                                HasSubstr("ミリ秒かかりました"), "Server 12:35:26",
                                "Local  12:34:56", "30 秒のずれがあります", "時刻を合わせました"));
        EXPECT_EQ(fetch.clock.setCalls.size(), 1U);
        // Without close_notify the page might have been cut short on the way;
        // the fetch is told so (this page runs on past its time).
        EXPECT_EQ(fetch.state.ReplyMayBeCut, !row.closeNotify);
        EXPECT_FALSE(fetch.socket.Active());
        ASSERT_TRUE(origin.WaitForVisits(1, std::chrono::seconds(5)));
        const auto visits = origin.Visits();
        ASSERT_EQ(visits.size(), 1U);
        EXPECT_EQ(visits[0].request,
                  "GET /cgi-bin/JST.pl HTTP/1.0\r\nConnection: close\r\nPragma: no-cache\r\n"
                  "Host: " +
                      row.host + ":" + std::to_string(origin.Port()) + "\r\n\r\n");
        // Sent after the Finished instead, the request would wait for the
        // server's delayed ACK: some 40 ms added to every fetch.
        EXPECT_TRUE(visits[0].requestWithFinished);
    }
}

// The window keeps one socket for all its fetches: what one connection's
// close_notify said must not carry over to the next, or a later reply cut
// short on the path would count as whole.
TEST(TlsFetch, AFetchAfterAProperOneOnTheSameSocketMayStillBeCut) {
    TlsOrigin proper(Serving("good", kPage, true));
    TlsOrigin cut(Serving("good", kPage, false));
    Fetch fetch(Url(proper.Port()));
    fetch.Run(false);
    EXPECT_FALSE(fetch.state.ReplyMayBeCut) << "close_notify came";
    fetch.state.TimeUrl = Url(cut.Port());
    fetch.disconnects = 0;
    fetch.Run(false);
    EXPECT_EQ(fetch.errors.messages, std::vector<std::string>{});
    EXPECT_EQ(fetch.reply, kPage);
    EXPECT_TRUE(fetch.state.ReplyMayBeCut) << "the second reply ended without close_notify";
}

TEST(TlsFetch, EveryCertificateFailureIsRefusedWithItsSubjectAndReason) {
    struct Row {
        std::string certificate;
        std::string reason;
        std::string subject;
    };
    const std::vector<Row> rows = {
        {"wronghost", "hostname mismatch", "CN = other.test"},
        {"expired", "certificate has expired", "CN = localhost"},
        {"selfsigned", "self-signed certificate", "CN = localhost"},
        {"untrusted", "unable to get local issuer certificate", "CN = localhost"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.certificate);
        TlsOrigin origin(Serving(row.certificate));
        Fetch fetch(Url(origin.Port()));
        fetch.state.ReplyBuffer[0] = '\0';
        fetch.Run(true);
        // The disconnect event of a connection never made, then the error.
        ASSERT_EQ(fetch.errors.messages.size(), 1U);
        EXPECT_EQ(fetch.errors.messages[0], "証明書を確認できませんでした (localhost): " +
                                                row.reason + " [ " + row.subject + " ]");
        EXPECT_EQ(fetch.disconnects, 1);
        // No request was sent: the elapsed time counts from Start (the fake
        // clock stands still), not from the system's start.
        EXPECT_THAT(fetch.window.log.Lines(),
                    ElementsAre("切断されました [  ]", "取得に 0 ミリ秒かかりました"));
        EXPECT_TRUE(fetch.clock.setCalls.empty());
        EXPECT_FALSE(fetch.socket.Active());
        ASSERT_TRUE(origin.WaitForVisits(1, std::chrono::seconds(5)));
        EXPECT_EQ(origin.Visits()[0].request, "") << "nothing is sent to a refused server";
    }
}

TEST(TlsFetch, APlainHttpServerIsATlsFailure) {
    // The server answers the handshake with a plain reply and closes.
    TestServer plain;
    ASSERT_TRUE(plain.Listening());
    Fetch fetch(Url(static_cast<std::uint16_t>(plain.Port())));
    fetch.request.StartClick();
    ASSERT_TRUE(plain.WaitForClient(1));
    plain.Send(QByteArray::fromStdString(kPage));
    plain.Finish();
    ASSERT_TRUE(WaitUntil([&] { return !fetch.errors.messages.empty(); }, 10000));
    EXPECT_THAT(fetch.errors.messages[0], ::testing::StartsWith("TLS 接続に失敗しました: "));
    EXPECT_EQ(fetch.disconnects, 1);
    EXPECT_TRUE(fetch.clock.setCalls.empty());
}

// A refused connection, plain or before TLS: the owner's failure event with
// the connection's error, then the error's report; no disconnect event.
TEST(TlsFetch, ARefusedConnectionRaisesTheFailureEvent) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "plain");
        test::DeadPort dead;
        ASSERT_NE(dead.Port(), 0);
        TlsClientSocket socket(BuiltModule());
        std::vector<std::string> events;
        socket.OnDisconnect = [&] { events.push_back("disconnect"); };
        socket.OnFailure = [&] { events.push_back("failure " + socket.DisconnectReason()); };
        ErrorsCaught errors;
        socket.SetAddress("127.0.0.1");
        socket.SetPort(dead.Port());
        if (tls) {
            socket.SetTls(TlsTarget{"localhost", dead.Port(), false});
        }
        socket.SetActive(true);
        ASSERT_TRUE(WaitUntil([&] { return !errors.messages.empty(); }, 5000));
        EXPECT_EQ(events, std::vector<std::string>{"failure 非同期ソケットエラー 111"});
        EXPECT_EQ(errors.messages, std::vector<std::string>{"非同期ソケットエラー 111"});
    }
}

TEST(TlsFetch, AnHttpUrlStaysPlainOverTheSameSocket) {
    TestServer plain;
    ASSERT_TRUE(plain.Listening());
    FetchState state;
    state.TimeUrl = "http://time.test/cgi-bin/JST.pl";
    state.TimeKeyword = "Date.parse";
    test::FakeClock clock;
    clock.SetTimeOfDay(12, 34, 56);
    test::ProxyWindow window;
    window.server = "127.0.0.1";
    window.port = std::to_string(plain.Port());
    const RunMode mode;
    TlsClientSocket socket(BuiltModule());
    TimeRequest request(
        state, socket, window, clock, [] { return kDialupConnected; }, mode);
    bool ended = false;
    std::string reply;
    socket.OnConnect = [&] { request.ClientSocket1Connect(); };
    socket.OnRead = [&] { request.ClientSocket1Read(); };
    socket.OnDisconnect = [&] {
        reply = state.ReplyBuffer.data();
        request.ClientSocket1Disconnect();
        ended = true;
    };
    ErrorsCaught errors;
    request.StartClick();
    ASSERT_TRUE(WaitUntil(
        [&] { return plain.Accepted() == 1 && plain.Received().contains("\r\n\r\n"); }, 10000));
    EXPECT_EQ(plain.Received().toStdString(), BuildTimeRequest(state.TimeUrl));
    plain.Send(QByteArray::fromStdString(kPage));
    plain.Finish();
    ASSERT_TRUE(WaitUntil([&] { return ended; }, 10000));
    EXPECT_EQ(reply, kPage);
    EXPECT_EQ(errors.messages, std::vector<std::string>{});
}

// Proxies answer CONNECT in more ways than squid and tinyproxy do: a status
// line with nothing after its code, lines that end in LF alone. The tunnel
// opens on every 2xx answer, and any other answer is refused at once, never
// left to a watchdog.
TEST(TlsFetch, ThroughAProxyWhoseAnswerToConnectHasItsOwnShape) {
    struct Row {
        std::string name;
        std::string answer;
        bool opens;
    };
    const std::vector<Row> rows = {
        {"exactly HTTP/1.1 200", "HTTP/1.1 200\r\n\r\n", true},
        {"lines ending in LF alone", "HTTP/1.0 200 Connection established\n\n", true},
        {"LF and CR LF mixed", "HTTP/1.1 200 OK\nProxy-Agent: test\r\n\n", true},
        {"refused, in LF alone", "HTTP/1.1 403 Forbidden\nVia: test\n\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TlsOrigin origin(Serving("good"));
        ConnectProxy proxy(row.answer, origin.Port(), row.opens);
        Fetch fetch(Url(origin.Port()));
        fetch.window.proxyPort = std::to_string(proxy.Port());
        fetch.Run(!row.opens);
        const std::string target = "localhost:" + std::to_string(origin.Port());
        EXPECT_EQ(proxy.Request(),
                  "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        EXPECT_EQ(fetch.disconnects, 1);
        if (row.opens) {
            EXPECT_EQ(fetch.errors.messages, std::vector<std::string>{});
            EXPECT_EQ(fetch.window.log.Lines(), kFetched);
        } else {
            EXPECT_EQ(fetch.errors.messages,
                      std::vector<std::string>{"プロキシが CONNECT " + target +
                                               " を断りました: HTTP/1.1 403 Forbidden"});
            EXPECT_THAT(fetch.window.log.Lines(),
                        ElementsAre("切断されました [  ]", "取得に 0 ミリ秒かかりました"));
            EXPECT_TRUE(origin.Visits().empty()) << "the refused tunnel reached the origin";
        }
    }
}

// Our own close of a TLS connection says close_notify before the TCP close,
// whoever ended the connection: the server's close, our watchdog's close of
// a connection the server holds open, or the owner's close inside its own
// disconnect event.
TEST(TlsFetch, OurCloseSaysCloseNotify) {
    enum class End { ServerCloses, WeClose, WeCloseInsideTheEvent };
    struct Row {
        std::string name;
        End end;
    };
    const std::vector<Row> rows = {
        {"after the server's close_notify", End::ServerCloses},
        {"the watchdog's close of a held connection", End::WeClose},
        {"the owner's close inside its disconnect event", End::WeCloseInsideTheEvent},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TlsOrigin origin(Serving("good", kPage, true, row.end != End::ServerCloses));
        Fetch fetch(Url(origin.Port()));
        if (row.end == End::WeCloseInsideTheEvent) {
            fetch.socket.OnDisconnect = [&fetch] {
                ++fetch.disconnects;
                fetch.request.ClientSocket1Disconnect();
                fetch.socket.SetActive(false);
            };
        }
        if (row.end == End::ServerCloses) {
            fetch.Run(false);
        } else {
            fetch.request.StartClick();
            ASSERT_TRUE(WaitUntil(
                [&] { return std::string(fetch.state.ReplyBuffer.data()) == kPage; }, 10000));
            fetch.socket.SetActive(false);
        }
        EXPECT_EQ(fetch.disconnects, 1);
        EXPECT_EQ(fetch.errors.messages, std::vector<std::string>{});
        EXPECT_EQ(fetch.window.log.Lines(), kFetched);
        EXPECT_FALSE(fetch.socket.Active());
        ASSERT_TRUE(origin.WaitForVisits(1, std::chrono::seconds(15)));
        EXPECT_TRUE(origin.Visits()[0].clientCloseNotify);
    }
}

// A certificate name with a partial wildcard ("t*.x.test") names no host,
// not even one it would match letter for letter; a whole label's wildcard
// ("*.x.test") names every host one label under x.test. Runs under
// with_hosts.sh, whose hosts file gives time.x.test the loopback address.
TEST(TlsFetch, APartialWildcardInTheCertificateNamesNoHost) {
    const char* host = std::getenv("ADJUST_TEST_WILDCARD_HOST");
    ASSERT_NE(host, nullptr) << "run through with_hosts.sh (see CMakeLists.txt)";
    struct Row {
        std::string certificate;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows = {
        {"wildcard", std::nullopt},
        {"partialwild", "証明書を確認できませんでした (" + std::string(host) +
                            "): hostname mismatch [ CN = t*.x.test ]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.certificate);
        TlsOrigin origin(Serving(row.certificate));
        Fetch fetch(Url(origin.Port(), host));
        fetch.Run(row.error.has_value());
        if (row.error) {
            EXPECT_EQ(fetch.errors.messages, std::vector<std::string>{*row.error});
            EXPECT_TRUE(fetch.clock.setCalls.empty());
        } else {
            EXPECT_EQ(fetch.errors.messages, std::vector<std::string>{});
            EXPECT_EQ(fetch.window.log.Lines(), kFetched);
        }
    }
}

}  // namespace
}  // namespace adjust
