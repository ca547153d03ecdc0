// A measurement through a proxy that asks for a login: the readings of one
// run log in with the login the proxy took first, asking no source again.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch/measurement.h"
#include "net/proxylogin.h"
#include "support/fakeclock.h"
#include "support/fakesocket.h"
#include "support/fakeways.h"
#include "support/fakewindow.h"

namespace adjust {
namespace {

// Counts the times it is asked, and the logins it hears were taken.
class CountingSource final : public CredentialSource {
public:
    int asked = 0;
    int accepted = 0;
    std::string Place() const override { return "counting"; }
    std::optional<BasicLogin> Find(const std::string& /*proxy*/, const std::string& user,
                                   std::string& /*problem*/) override {
        ++asked;
        return BasicLogin{user, SecretText(std::string("pw"))};
    }
    void Accepted(const std::string& /*proxy*/, const BasicLogin& /*login*/) override {
        ++accepted;
    }
};

const std::string kChallenge =
    "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n\r\n";
const std::string kPage = "HTTP/1.0 200 OK\r\n\r\nno time here\r\n";

class MeasurementLoginTest : public ::testing::Test {
protected:
    test::FakeWindow window;
    test::FakeClock clock;
    RunMode mode;
    test::FakeStepper stepper;
    std::vector<test::FakeSocket*> sockets;
    FetchState base;
    CountingSource source;
    ChainedProxyLogin login{"alice", {{&source, false}}, nullptr};
    std::unique_ptr<Measurement> measurement;
    const std::string header = BasicAuthorization("alice", SecretText("pw")).Text();

    void SetUp() override {
        window.proxyUse = true;
        window.server = "127.0.0.1";
        window.port = "3128";
        base.TimeKeyword = "Date.parse";
        measurement = std::make_unique<Measurement>(
            window, clock, [] { return 0; }, mode, stepper,
            [this] {
                auto socket = std::make_unique<test::FakeSocket>();
                sockets.push_back(socket.get());
                return socket;
            },
            base,
            std::vector<std::string>{"http://one.test/", "http://two.test/", "http://three.test/"},
            1);
        measurement->SetProxyLogin(&login);
    }

    // One connection of `socket`: made, `reply` arrives, the peer closes.
    // What it sent.
    static std::string Answer(test::FakeSocket& socket, const std::string& reply) {
        socket.sent.clear();
        socket.Connect();
        socket.incoming = reply;
        socket.receives = {static_cast<int>(reply.size()), 0};
        socket.OnRead();
        socket.PeerCloses();
        return socket.sent;
    }
};

TEST_F(MeasurementLoginTest, TheRunsReadingsAskTheSourceOnceAndEachRetryCarriesTheLogin) {
    measurement->StartClick();
    ASSERT_EQ(sockets.size(), 3U);
    for (test::FakeSocket* socket : sockets) {
        EXPECT_EQ(Answer(*socket, kChallenge).find("Proxy-Authorization"), std::string::npos)
            << "no login before a 407";
        EXPECT_EQ(socket->activations, 2) << "one retry";
        EXPECT_NE(Answer(*socket, kPage).find("\r\nProxy-Authorization: " + header + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(socket->activations, 2) << "no second retry";
    }
    EXPECT_EQ(source.asked, 1);
    EXPECT_EQ(source.accepted, 1);
    EXPECT_FALSE(measurement->Running());

    // The next run starts without it.
    measurement->StartClick();
    (void)Answer(*sockets[0], kChallenge);
    EXPECT_EQ(source.asked, 2);
}

TEST_F(MeasurementLoginTest, ALoginRefusedInTheRunAnswersNoLaterReading) {
    measurement->StartClick();
    (void)Answer(*sockets[0], kChallenge);
    (void)Answer(*sockets[0], kPage);
    // The proxy stops taking it: that reading's retry gets a 407 again.
    (void)Answer(*sockets[1], kChallenge);
    (void)Answer(*sockets[1], kChallenge);
    (void)Answer(*sockets[2], kChallenge);
    EXPECT_EQ(source.asked, 2) << "asked again after the refusal";
}

}  // namespace
}  // namespace adjust
