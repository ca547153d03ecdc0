// The client socket with TLS under a whole fetch: the time request over
// TlsClientSocket to a loopback HTTPS origin (OpenSSL) with certificates made
// here by `openssl`, trusted through SSL_CERT_FILE, as the program is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dialup/dialupstate.h"
#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "platform/tlsclientsocket.h"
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

class DirectWindow final : public FetchWindow {
public:
    MemoryRunLog log;
    int LanType() const override { return 1; }
    bool ProxyUse() const override { return false; }
    std::string ServerText() const override { return {}; }
    std::string PortText() const override { return {}; }
    std::string AdjustText() const override { return "0"; }
    RunLog& Log() override { return log; }
    void ProcessMessagesUntilDrawn() override {}
    void CloseMainWindow() override {}
};

// One fetch of `url` over a TlsClientSocket, run until its disconnect event.
struct Fetch {
    FetchState state;
    test::FakeClock clock;
    DirectWindow window;
    RunMode mode;
    TlsClientSocket socket;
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
                           bool closeNotify = true) {
    const std::string dir = test::TestCertificates();
    return {dir + "/" + name + ".pem", dir + "/" + name + ".key", closeNotify,
            [page] { return page; }};
}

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
        EXPECT_THAT(fetch.window.log.Lines(),
                    ElementsAre("切断されました [  ]", HasSubstr("ミリ秒かかりました")));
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
    TlsClientSocket socket;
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

}  // namespace
}  // namespace adjust
