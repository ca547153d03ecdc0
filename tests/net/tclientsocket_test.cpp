// The client socket component against real loopback servers in this process.
// Every test checks on its way out that no Qt warning was printed (a notifier
// left on a closed descriptor warns) and that the process holds exactly the
// descriptors it held before (no socket leaks on any path).
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/tclientsocket.h"
#include "platform/errorreport.h"
#include "platform/exception.h"
#include "support/loopback.h"

namespace adjust {
namespace {

using std::chrono::milliseconds;
using test::FdCount;
using test::Spin;
using test::TestServer;
using test::WaitUntil;

using test::DeadPort;

// The system's text for an error code goes into the message as the C
// library gives it (its wording follows the locale).
std::string ApiError(const std::string& api, int error) {
    return "'" + api + "' API でWindows ソケットエラー: " + std::strerror(error) + " (" +
           std::to_string(error) + ")";
}

std::vector<std::string>* g_qtWarnings = nullptr;

void RecordQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg && g_qtWarnings != nullptr) {
        g_qtWarnings->push_back(message.toStdString());
    }
}

// A name no resolver can put into a query (its first label is longer than the
// 63 bytes DNS allows), so it fails inside this process without any traffic,
// whatever /etc/nsswitch.conf says; it also lies under the reserved .invalid.
const std::string kUnresolvableName = std::string(64, 'x') + ".invalid";

class TClientSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        fdsBefore_ = FdCount();
        g_qtWarnings = &qtWarnings_;
        previousHandler_ = qInstallMessageHandler(RecordQtMessage);
        previousSink_ =
            SetErrorSink([this](const std::string& m) { log_.push_back("error: " + m); });
        socket_ = std::make_unique<TClientSocket>();
        Install(*socket_);
    }

    void TearDown() override {
        socket_.reset();
        server_.reset();
        Spin(0);
        SetErrorSink(previousSink_);
        qInstallMessageHandler(previousHandler_);
        g_qtWarnings = nullptr;
        EXPECT_EQ(qtWarnings_, std::vector<std::string>{});
        // Lookup threads of abandoned attempts may still hold a descriptor
        // for a moment.
        EXPECT_TRUE(WaitUntil([&] { return FdCount() == fdsBefore_; }, 2000))
            << "descriptors before " << fdsBefore_ << ", after " << FdCount();
    }

    // The default handlers: log every event; OnRead takes up to 10000 bytes,
    // as the time request does.
    void Install(TClientSocket& socket) {
        socket.OnConnect = [this, &socket] { log_.push_back("connect " + socket.RemoteAddress()); };
        socket.OnDisconnect = [this, &socket] {
            // The reason, readable inside the event, when an error ends it.
            const std::string reason = socket.DisconnectReason();
            log_.push_back("disconnect [" + socket.RemoteAddress() + "]" +
                           (reason.empty() ? "" : " because " + reason));
        };
        socket.OnRead = [this, &socket] {
            std::vector<char> buffer(kChunk);
            const int n = socket.ReceiveBuf(buffer.data(), kChunk);
            reads_.push_back(n);
            if (n > 0) {
                received_.append(buffer.data(), static_cast<std::size_t>(n));
            }
        };
    }

    TestServer& Server() {
        server_ = std::make_unique<TestServer>();
        EXPECT_TRUE(server_->Listening());
        return *server_;
    }

    // Connects the socket to the server and waits until both sides see it.
    void ConnectTo(TestServer& server) {
        const int clients = server.Accepted();
        socket_->SetAddress("127.0.0.1");
        socket_->SetPort(server.Port());
        socket_->SetActive(true);
        ASSERT_TRUE(WaitUntil([&] { return socket_->Active(); }));
        ASSERT_TRUE(server.WaitForClient(clients + 1));
    }

    std::unique_ptr<TClientSocket> socket_;
    std::unique_ptr<TestServer> server_;
    std::vector<std::string> log_;
    std::vector<int> reads_;
    std::string received_;
    static constexpr int kChunk = 10000;

private:
    int fdsBefore_ = 0;
    std::vector<std::string> qtWarnings_;
    QtMessageHandler previousHandler_ = nullptr;
    ErrorSink previousSink_;
};

TEST_F(TClientSocketTest, ConnectsToEachFormOfTargetAndSendsExactBytes) {
    TestServer& server = Server();
    struct Target {
        std::string host;
        std::string address;
        int port;
    };
    const Target targets[] = {
        {"", "127.0.0.1", server.Port()},
        {"localhost", "", server.Port()},
        // Only the low 16 bits of the port count.
        {"", "127.0.0.1", server.Port() + 65536},
        {"", "127.0.0.1", server.Port() - 65536 * 3},
    };
    const std::string request = "GET http://example.invalid/ HTTP/1.0\r\nHost: x\r\n\r\n";
    int n = 0;
    for (const Target& t : targets) {
        SCOPED_TRACE(t.host + "|" + t.address + "|" + std::to_string(t.port));
        log_.clear();
        socket_->SetHost(t.host);
        socket_->SetAddress(t.address);
        socket_->SetPort(t.port);
        socket_->SetActive(true);
        // Until the connect event the socket does not read as active.
        EXPECT_FALSE(socket_->Active());
        EXPECT_EQ(socket_->RemoteAddress(), "");
        ASSERT_TRUE(WaitUntil([&] { return !log_.empty(); }));
        EXPECT_EQ(log_, std::vector<std::string>{"connect 127.0.0.1"});
        EXPECT_TRUE(socket_->Active());
        EXPECT_EQ(socket_->SendBuf(request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        ASSERT_TRUE(server.WaitForClient(++n));
        ASSERT_TRUE(WaitUntil([&] {
            return server.Received(n - 1).size() >= static_cast<qsizetype>(request.size());
        }));
        EXPECT_EQ(server.Received(n - 1).toStdString(), request);
        socket_->SetActive(false);
    }
}

TEST_F(TClientSocketTest, ConnectsOverIpv6) {
    server_ = std::make_unique<TestServer>(QHostAddress(QHostAddress::LocalHostIPv6));
    if (!server_->Listening()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socket_->SetAddress("::1");
    socket_->SetPort(server_->Port());
    socket_->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return !log_.empty(); }));
    EXPECT_EQ(log_, std::vector<std::string>{"connect ::1"});
    ASSERT_TRUE(server_->WaitForClient());
    server_->Send("pong");
    server_->Finish();
    ASSERT_TRUE(WaitUntil([&] { return log_.size() == 2; }));
    EXPECT_EQ(log_[1], "disconnect [::1]");
    EXPECT_EQ(received_, "pong");
}

TEST_F(TClientSocketTest, EachArrivalRaisesOneRead) {
    TestServer& server = Server();
    ConnectTo(server);
    const std::string chunks[] = {"HTTP/1.0 200 OK\r\n", "\r\n", "Date.parse 12:34:56"};
    std::string expected;
    for (const std::string& chunk : chunks) {
        server.Send(QByteArray::fromStdString(chunk));
        expected += chunk;
        ASSERT_TRUE(WaitUntil([&] { return received_ == expected; }));
    }
    Spin(50);
    EXPECT_EQ(reads_, (std::vector<int>{17, 2, 19}));
}

// A block larger than the handler takes at once is offered again and again
// until it is read whole; the peer's close that came with it is raised only
// after that, with the peer still readable inside the event.
TEST_F(TClientSocketTest, DataLeftWaitingIsOfferedAgainBeforeThePeersClose) {
    TestServer& server = Server();
    ConnectTo(server);
    bool activeInside = false;
    int watches = 0;
    int readActivations = 0;
    socket_->OnDisconnect = [&] {
        activeInside = socket_->Active();
        log_.push_back("disconnect [" + socket_->RemoteAddress() + "] after " +
                       std::to_string(received_.size()));
        // The owner lets the window process events once in here: the closed
        // socket, still readable, must not raise anything nested, nor even
        // wake its watch.
        for (QSocketNotifier* watch : socket_->findChildren<QSocketNotifier*>()) {
            ++watches;
            QObject::connect(watch, &QSocketNotifier::activated, [&] { ++readActivations; });
        }
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    std::string block(30500, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>('a' + i % 26);
    }
    server.Send(QByteArray::fromStdString(block));
    server.Finish();
    ASSERT_TRUE(WaitUntil([&] { return log_.size() == 2; }));
    EXPECT_EQ(reads_, (std::vector<int>{10000, 10000, 10000, 500}));
    EXPECT_EQ(received_, block);
    EXPECT_EQ(log_[1], "disconnect [127.0.0.1] after 30500");
    EXPECT_TRUE(activeInside);
    EXPECT_EQ(watches, 1);
    EXPECT_EQ(readActivations, 0) << "the watch was left on";
    EXPECT_FALSE(socket_->Active());
    EXPECT_EQ(socket_->RemoteAddress(), "");
    // The socket is closed: the server sees it, and nothing more is raised.
    ASSERT_TRUE(WaitUntil([&] { return server.PeerClosed(); }));
    Spin(50);
    EXPECT_EQ(log_.size(), 2U);
    EXPECT_EQ(reads_.size(), 4U);
}

// A server that accepts and never answers leaves the socket connected and
// silent; setting Active to false raises the disconnect event inside the call
// and then closes.
TEST_F(TClientSocketTest, DeactivatingRaisesDisconnectInsideTheCall) {
    TestServer& server = Server();
    ConnectTo(server);
    Spin(200);
    EXPECT_EQ(log_, std::vector<std::string>{"connect 127.0.0.1"});
    EXPECT_TRUE(socket_->Active());

    // While active, activating again does nothing.
    socket_->SetActive(true);
    Spin(50);
    EXPECT_EQ(server.Accepted(), 1);

    log_.push_back("before");
    socket_->SetActive(false);
    log_.push_back("after");
    EXPECT_EQ(log_, (std::vector<std::string>{"connect 127.0.0.1", "before",
                                              "disconnect [127.0.0.1]", "after"}));
    EXPECT_FALSE(socket_->Active());
    ASSERT_TRUE(WaitUntil([&] { return server.PeerClosed(); }));
    EXPECT_TRUE(server.Received().isEmpty());
    EXPECT_EQ(log_.size(), 4U);
}

// Deliberately unlike a component that stays active after a reset: the reset
// is reported as an asynchronous error without a disconnect event, and the
// socket is closed so that the next start works.
TEST_F(TClientSocketTest, ResetAfterConnectingReportsAndCloses) {
    TestServer& server = Server();
    ConnectTo(server);
    server.Reset();
    ASSERT_TRUE(WaitUntil([&] { return log_.size() == 2; }));
    EXPECT_EQ(log_[1], "error: 非同期ソケットエラー 104");
    EXPECT_FALSE(socket_->Active());
    EXPECT_EQ(socket_->RemoteAddress(), "");

    socket_->SetAddress("127.0.0.1");  // allowed again: no longer active
    socket_->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return log_.size() == 3; }));
    EXPECT_EQ(log_[2], "connect 127.0.0.1");
    ASSERT_TRUE(server.WaitForClient(2));
}

// Run by its own test entry with a hosts file that names ::1, then
// 127.0.0.1, under one name, in private mount and network namespaces. A proxy
// that listens on either address alone is reached by the name; the failure is
// reported once, as the last address's, only when both fail.
TEST_F(TClientSocketTest, ANameTriesItsAddressesInTheOrderFound) {
    const char* name = std::getenv("ADJUST_TEST_BOTH_FAMILIES");
    if (name == nullptr) {
        GTEST_SKIP() << "runs from its own test entry, with a hosts file of its own";
    }
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* list = nullptr;
        ASSERT_EQ(getaddrinfo(name, nullptr, &hints, &list), 0);
        std::vector<int> families;
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
            families.push_back(a->ai_family);
        }
        freeaddrinfo(list);
        ASSERT_EQ(families, (std::vector<int>{AF_INET6, AF_INET})) << "the resolver's answer";
    }
    struct Row {
        const char* name;
        QHostAddress listenOn;
        std::string peer;
    };
    const Row rows[] = {
        {"proxy on ::1 only", QHostAddress(QHostAddress::LocalHostIPv6), "::1"},
        {"proxy on 127.0.0.1 only", QHostAddress(QHostAddress::LocalHost), "127.0.0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        received_.clear();
        TestServer server(row.listenOn);
        ASSERT_TRUE(server.Listening());
        socket_->SetHost(name);
        socket_->SetAddress("");
        socket_->SetPort(server.Port());
        socket_->SetActive(true);
        ASSERT_TRUE(WaitUntil([&] { return !log_.empty(); }));
        EXPECT_EQ(log_, std::vector<std::string>{"connect " + row.peer});
        ASSERT_TRUE(server.WaitForClient());
        server.Send("pong");
        server.Finish();
        ASSERT_TRUE(WaitUntil([&] { return log_.size() == 2; }));
        EXPECT_EQ(log_[1], "disconnect [" + row.peer + "]");
        EXPECT_EQ(received_, "pong");
        EXPECT_EQ(server.Accepted(), 1);
    }

    // Nothing listens on either address: one report, the last attempt's.
    log_.clear();
    DeadPort dead;
    ASSERT_NE(dead.Port(), 0);
    socket_->SetHost(name);
    socket_->SetPort(dead.Port());
    socket_->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return !log_.empty(); }));
    Spin(100);
    EXPECT_EQ(log_, std::vector<std::string>{"error: 非同期ソケットエラー 111"});
    EXPECT_FALSE(socket_->Active());
}

TEST_F(TClientSocketTest, RefusedConnectionReportsWithoutDisconnect) {
    DeadPort dead;
    ASSERT_NE(dead.Port(), 0);
    socket_->SetAddress("127.0.0.1");
    socket_->SetPort(dead.Port());
    socket_->SetActive(true);  // returns: the refusal comes later
    ASSERT_TRUE(WaitUntil([&] { return !log_.empty(); }));
    Spin(50);
    EXPECT_EQ(log_, std::vector<std::string>{"error: 非同期ソケットエラー 111"});
    EXPECT_FALSE(socket_->Active());

    // Whoever listens for it hears of the failure first, idle, with its error.
    log_.clear();
    socket_->OnFailure = [this] {
        log_.push_back("failure " + socket_->DisconnectReason() +
                       (socket_->Active() ? " while active" : ""));
    };
    socket_->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return log_.size() == 2; }));
    Spin(50);
    EXPECT_EQ(log_, (std::vector<std::string>{"failure 非同期ソケットエラー 111",
                                              "error: 非同期ソケットエラー 111"}));
    EXPECT_EQ(socket_->DisconnectReason(), "");
}

TEST_F(TClientSocketTest, FailuresBeforeConnectingRaiseDisconnectFirst) {
    struct Case {
        std::string host;
        std::string address;
        std::string error;
        bool thrown;  // from SetActive itself, or later through the error report
    };
    const Case cases[] = {
        {kUnresolvableName, "127.0.0.1",
         "'ASync Lookup' API でWindows ソケットエラー: " + std::string(gai_strerror(EAI_NONAME)) +
             " (-2)",
         false},
        {"", "", kNoAddressText, true},
        // A host name put into Address (as a proxy name starting with a digit
        // is) is not an address.
        {"", "0proxy.example", ApiError("connect", EINVAL), true},
        {"", "127.0.0.256", ApiError("connect", EINVAL), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + "|" + c.address);
        log_.clear();
        socket_->SetHost(c.host);
        socket_->SetAddress(c.address);
        socket_->SetPort(80);
        try {
            socket_->SetActive(true);
            log_.push_back("returned");
        } catch (const ESocketError& e) {
            log_.push_back(std::string("thrown: ") + e.what());
        }
        if (c.thrown) {
            EXPECT_EQ(log_, (std::vector<std::string>{"disconnect [] because " + c.error,
                                                      "thrown: " + c.error}));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return log_.size() == 3; }));
            EXPECT_EQ(log_,
                      (std::vector<std::string>{"returned", "disconnect [] because " + c.error,
                                                "error: " + c.error}));
        }
        EXPECT_FALSE(socket_->Active());
    }
}

// A send or receive that fails on a made connection: the disconnect event
// (with the peer) first, then the error to the caller.
TEST_F(TClientSocketTest, FailedSendOrReceiveRaisesDisconnectFirst) {
    TestServer& server = Server();
    struct Case {
        const char* api;
        std::function<int()> call;
    };
    char buffer[16];
    const Case cases[] = {
        {"send", [&] { return socket_->SendBuf("x", 1); }},
        {"recv", [&] { return socket_->ReceiveBuf(buffer, sizeof(buffer)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api);
        ConnectTo(server);
        log_.clear();
        server.Reset(server.Accepted() - 1);
        // The reset is called directly, without a turn of the loop that would
        // report it as an asynchronous error; wait (bounded) until the kernel
        // has delivered it.
        std::string error;
        for (int i = 0; i < 2000 && error.empty(); ++i) {
            try {
                if (c.call() < 0) {
                    std::this_thread::sleep_for(milliseconds(1));
                }
            } catch (const ESocketError& e) {
                error = e.what();
            }
        }
        EXPECT_EQ(error, ApiError(c.api, ECONNRESET));
        EXPECT_EQ(log_, std::vector<std::string>{"disconnect [127.0.0.1] because " + error});
        EXPECT_FALSE(socket_->Active());
    }
}

TEST_F(TClientSocketTest, SettersRefuseOnlyChangesWhileActive) {
    TestServer& server = Server();
    socket_->SetHost("LocalHost");
    socket_->SetAddress("");
    socket_->SetPort(server.Port());
    socket_->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return socket_->Active(); }));

    struct Case {
        std::function<void()> set;
        bool refused;
    };
    const Case cases[] = {
        {[&] { socket_->SetHost("localhost"); }, false},  // case does not count
        {[&] { socket_->SetHost("LOCALHOST"); }, false},
        {[&] { socket_->SetHost("127.0.0.1"); }, true},
        {[&] { socket_->SetHost(""); }, true},
        {[&] { socket_->SetAddress(""); }, false},
        {[&] { socket_->SetAddress("127.0.0.1"); }, true},
        {[&] { socket_->SetPort(server.Port()); }, false},
        {[&] { socket_->SetPort(server.Port() + 1); }, true},
        // Same low 16 bits, but another value.
        {[&] { socket_->SetPort(server.Port() + 65536); }, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::string error;
        try {
            cases[i].set();
        } catch (const ESocketError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, cases[i].refused ? kSocketBusyText : "");
    }
    EXPECT_EQ(socket_->Host(), "LocalHost");
    EXPECT_EQ(socket_->Address(), "");
    EXPECT_EQ(socket_->Port(), server.Port());
    EXPECT_TRUE(socket_->Active());

    socket_->SetActive(false);
    socket_->SetHost("other.invalid");
    socket_->SetAddress("10.0.0.1");
    socket_->SetPort(8080);
    EXPECT_EQ(socket_->Host(), "other.invalid");
    EXPECT_EQ(socket_->Address(), "10.0.0.1");
    EXPECT_EQ(socket_->Port(), 8080);
}

// Starting again while a name is resolved or a connection is being made
// abandons that attempt without any event; so does deactivating.
TEST_F(TClientSocketTest, RestartOrStopAbandonsTheAttemptInProgress) {
    TestServer first;
    TestServer second;
    ASSERT_TRUE(first.Listening() && second.Listening());

    struct Case {
        const char* name;
        std::function<void()> start;  // starts an attempt towards `first`
        bool restart;                 // else stop
    };
    const Case cases[] = {
        {"while resolving",
         [&] {
             socket_->SetHost("localhost");
             socket_->SetActive(true);
         },
         true},
        // The lookup has finished but its result still waits in the queue
        // (the loop did not run meanwhile): it must be dropped all the same.
        {"with the lookup's result waiting",
         [&] {
             socket_->SetHost("localhost");
             socket_->SetActive(true);
             std::this_thread::sleep_for(milliseconds(200));
         },
         true},
        {"while connecting",
         [&] {
             socket_->SetHost("");
             socket_->SetAddress("127.0.0.1");
             socket_->SetActive(true);
         },
         true},
        {"stop while resolving",
         [&] {
             socket_->SetHost("localhost");
             socket_->SetActive(true);
         },
         false},
        {"stop while connecting",
         [&] {
             socket_->SetHost("");
             socket_->SetAddress("127.0.0.1");
             socket_->SetActive(true);
         },
         false},
    };
    int secondClients = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        socket_->SetPort(first.Port());
        c.start();
        EXPECT_FALSE(socket_->Active());
        if (c.restart) {
            socket_->SetHost("");
            socket_->SetAddress("127.0.0.1");
            socket_->SetPort(second.Port());
            socket_->SetActive(true);
            ASSERT_TRUE(second.WaitForClient(++secondClients));
            ASSERT_TRUE(WaitUntil([&] { return !log_.empty(); }));
        } else {
            socket_->SetActive(false);
        }
        // Long enough for a lookup of localhost or a loopback connect to
        // have come back if it were still followed.
        Spin(200);
        EXPECT_EQ(log_, c.restart ? std::vector<std::string>{"connect 127.0.0.1"}
                                  : std::vector<std::string>{});
        EXPECT_EQ(socket_->Active(), c.restart);
        socket_->SetActive(false);
        // An abandoned connect may have reached `first`: it was closed, unused.
        for (int i = 0; i < first.Accepted(); ++i) {
            EXPECT_TRUE(WaitUntil([&] { return first.PeerClosed(i); }));
            EXPECT_TRUE(first.Received(i).isEmpty());
        }
    }
}

// A read handler that takes nothing is not called again until something is
// read, so an owner that ignores data does not make the loop spin.
TEST_F(TClientSocketTest, ReadHandlerThatTakesNothingIsNotRepeated) {
    TestServer& server = Server();
    ConnectTo(server);
    int calls = 0;
    socket_->OnRead = [&] { ++calls; };
    server.Send("abc");
    ASSERT_TRUE(WaitUntil([&] { return calls == 1; }));
    Spin(100);
    EXPECT_EQ(calls, 1);

    char first = 0;
    EXPECT_EQ(socket_->ReceiveBuf(&first, 1), 1);
    EXPECT_EQ(first, 'a');
    Install(*socket_);
    ASSERT_TRUE(WaitUntil([&] { return received_ == "bc"; }));
    EXPECT_EQ(socket_->ReceiveBuf(&first, 1), -1);  // nothing waits
}

// What the owner's handlers throw reaches the error report; the socket stays
// consistent (a throwing disconnect handler still closes it).
TEST_F(TClientSocketTest, HandlerExceptionsAreReportedAndStateStaysSound) {
    TestServer& server = Server();
    socket_->OnConnect = [] { throw EConvertError("'x' は整数ではありません"); };
    socket_->OnDisconnect = [] { throw EConvertError("'y' は整数ではありません"); };
    ConnectTo(server);
    EXPECT_EQ(log_, std::vector<std::string>{"error: 'x' は整数ではありません"});
    EXPECT_TRUE(socket_->Active());
    server.Finish();
    ASSERT_TRUE(WaitUntil([&] { return log_.size() == 2; }));
    EXPECT_EQ(log_[1], "error: 'y' は整数ではありません");
    EXPECT_FALSE(socket_->Active());
    ASSERT_TRUE(WaitUntil([&] { return server.PeerClosed(); }));

    // Also when SetActive(false) raises it: the caller gets the exception, the
    // socket is closed anyway.
    ConnectTo(server);
    EXPECT_THROW(socket_->SetActive(false), EConvertError);
    EXPECT_FALSE(socket_->Active());
    ASSERT_TRUE(WaitUntil([&] { return server.PeerClosed(1); }));
}

// The owner may destroy the socket at any moment, inside its handlers too.
TEST_F(TClientSocketTest, CanBeDestroyedAtAnyMoment) {
    TestServer& server = Server();
    enum Moment { Resolving, Connecting, InConnect, InRead, InPeerClose, InDeactivate };
    const Moment moments[] = {Resolving, Connecting, InConnect, InRead, InPeerClose, InDeactivate};
    for (Moment moment : moments) {
        SCOPED_TRACE(moment);
        auto* socket = new TClientSocket;
        bool gone = false;
        auto destroy = [&] {
            ASSERT_FALSE(gone);
            gone = true;
            delete socket;
        };
        socket->SetHost(moment == Resolving ? "localhost" : "");
        socket->SetAddress("127.0.0.1");
        socket->SetPort(server.Port());
        socket->OnConnect = [&] {
            if (moment == InConnect) {
                destroy();
            }
        };
        socket->OnRead = [&] {
            if (moment == InRead) {
                destroy();
                return;
            }
            char buffer[16];
            socket->ReceiveBuf(buffer, sizeof(buffer));
        };
        socket->OnDisconnect = [&] {
            if (moment == InPeerClose || moment == InDeactivate) {
                destroy();
            }
        };
        const int clients = server.Accepted();
        socket->SetActive(true);
        if (moment == Resolving || moment == Connecting) {
            destroy();
            Spin(100);
            continue;
        }
        ASSERT_TRUE(server.WaitForClient(clients + 1));
        if (moment == InRead || moment == InPeerClose) {
            ASSERT_TRUE(WaitUntil([&] { return socket->Active(); }));
            server.Send("data", clients);
            if (moment == InPeerClose) {
                server.Finish(clients);
            }
        } else if (moment == InDeactivate) {
            ASSERT_TRUE(WaitUntil([&] { return socket->Active(); }));
            socket->SetActive(false);
        }
        ASSERT_TRUE(WaitUntil([&] { return gone; }));
        ASSERT_TRUE(WaitUntil([&] { return server.PeerClosed(clients); }));
    }
    EXPECT_EQ(log_, std::vector<std::string>{});
}

TEST_F(TClientSocketTest, ManyCyclesLeaveNoDescriptorBehind) {
    TestServer& server = Server();
    const int before = FdCount();
    constexpr int kCycles = 1000;
    for (int i = 0; i < kCycles; ++i) {
        // Every tenth cycle goes through a name lookup.
        socket_->SetHost(i % 10 == 0 ? "localhost" : "");
        socket_->SetAddress("127.0.0.1");
        socket_->SetPort(server.Port());
        socket_->SetActive(true);
        ASSERT_TRUE(WaitUntil([&] { return socket_->Active(); })) << i;
        socket_->SetActive(false);
        server.DropAll();
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == kCycles; }));
    server.DropAll();
    EXPECT_TRUE(WaitUntil([&] { return FdCount() == before; }, 2000))
        << "before " << before << ", after " << FdCount();
    EXPECT_EQ(log_.size(), 2U * kCycles);
}

}  // namespace
}  // namespace adjust
