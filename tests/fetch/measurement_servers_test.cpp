// Where a measurement's readings go: each url to the server it names, a
// server named by two urls read once, so that it cannot be its own majority,
// and a server that refuses the connection out of the run at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "fetch/measurement.h"
#include "platform/exception.h"
#include "support/fakeclock.h"
#include "support/fakesocket.h"
#include "support/fakeways.h"
#include "support/fakewindow.h"

namespace adjust {
namespace {

using ::testing::ElementsAre;

struct Target {
    std::string host, address;
    int port;
    bool tls;
    bool operator==(const Target&) const = default;
};

class MeasurementServersTest : public ::testing::Test {
protected:
    test::FakeWindow window;  // no proxy
    test::FakeClock clock;
    RunMode mode;
    test::FakeStepper stepper;
    std::vector<test::FakeSocket*> sockets;
    FetchState base;

    std::unique_ptr<Measurement> Make(std::vector<std::string> urls, int samples = 1) {
        base.Source = TimeSource::Date;
        return std::make_unique<Measurement>(
            window, clock, [] { return 0; }, mode, stepper,
            [this] {
                auto socket = std::make_unique<test::FakeSocket>();
                sockets.push_back(socket.get());
                return socket;
            },
            base, std::move(urls), samples);
    }
    std::vector<Target> Targets() const {
        std::vector<Target> targets;
        for (const test::FakeSocket* socket : sockets) {
            targets.push_back(
                {socket->host, socket->address, socket->port, socket->tls.has_value()});
        }
        return targets;
    }
};

TEST_F(MeasurementServersTest, SeveralUrlsAreReadEachFromTheServerItNames) {
    auto measurement = Make({"http://one.test:8081/a", "HTTP://127.0.0.1/b", "https://[::1]:8443/",
                             "http://two.test/c"});
    measurement->StartClick();
    EXPECT_THAT(Targets(),
                ElementsAre(Target{"one.test", "", 8081, false}, Target{"", "127.0.0.1", 80, false},
                            Target{"", "::1", 8443, true}, Target{"two.test", "", 80, false}));
    // The request line still carries each url whole.
    EXPECT_EQ(sockets[0]->sent, "");
    sockets[0]->Connect();
    EXPECT_EQ(sockets[0]->sent.rfind("GET http://one.test:8081/a HTTP/1.0\r\n", 0), 0U);
}

TEST_F(MeasurementServersTest, OneUrlStillGoesToTheTimeServicesHost) {
    auto measurement = Make({"http://one.test:8081/a"}, 8);
    measurement->StartClick();
    EXPECT_THAT(Targets(), ElementsAre(Target{kDefaultTimeHost, "", 80, false}));
}

TEST_F(MeasurementServersTest, AServerThatTwoUrlsNameIsReadOnceAndTheLogSaysSo) {
    auto measurement = Make({"http://A.test/x", "http://a.test:80/y", "https://a.test/",
                             "http://b.test/", "http://b.test/z"});
    measurement->StartClick();
    EXPECT_THAT(Targets(),
                ElementsAre(Target{"A.test", "", 80, false}, Target{"a.test", "", 443, true},
                            Target{"b.test", "", 80, false}));
    EXPECT_THAT(
        window.log.Lines(),
        ElementsAre("サーバー 2 (http://a.test:80/y) はサーバー 1 と同じサーバーなので読みません",
                    "サーバー 5 (http://b.test/z) はサーバー 4 と同じサーバーなので読みません"));
}

// A refused connection raises no disconnect: the measurement hears of it
// from the socket's failure and ends when the others have, not at its
// deadline, the log naming the error.
TEST_F(MeasurementServersTest, AServerThatRefusesEndsItsPartAtOnce) {
    auto measurement = Make({"http://one.test/", "http://two.test/"}, 8);
    measurement->StartClick();
    ASSERT_EQ(sockets.size(), 2U);
    EXPECT_THROW(sockets[0]->Fails("非同期ソケットエラー 111"), ESocketError);
    QCoreApplication::processEvents();
    EXPECT_TRUE(measurement->Running()) << "the other server is still being read";
    EXPECT_THROW(sockets[1]->Fails("非同期ソケットエラー 113"), ESocketError);
    QCoreApplication::processEvents();
    EXPECT_FALSE(measurement->Running());
    EXPECT_FALSE(sockets[0]->active);
    const std::vector<std::string>& lines = window.log.Lines();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0].rfind("取得に ", 0), 0U);
    EXPECT_EQ(lines[1],
              "サーバー 1 (http://one.test/) から時刻を読めませんでした: 非同期ソケットエラー 111");
    EXPECT_EQ(lines[2],
              "サーバー 2 (http://two.test/) から時刻を読めませんでした: 非同期ソケットエラー 113");
}

TEST(ServerOfUrl, HostInLowerCaseAndPort) {
    EXPECT_EQ(ServerOfUrl("http://A.Test/x"), "a.test:80");
    EXPECT_EQ(ServerOfUrl("https://a.test:8443/"), "a.test:8443");
    EXPECT_EQ(ServerOfUrl("https://[::1]/"), "::1:443");
    // Not an http or https url, or not a usable one: itself.
    EXPECT_EQ(ServerOfUrl("ftp://a.test/"), "ftp://a.test/");
    EXPECT_EQ(ServerOfUrl("http://a.test:99999/"), "http://a.test:99999/");
}

}  // namespace
}  // namespace adjust
