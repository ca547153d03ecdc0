// A whole fetch through real HTTP proxies: the time request over the Qt client
// socket, through squid or tinyproxy started here on loopback, to an origin
// server in this process that serves a time page. Shows that the proxy's close
// after the reply ends the fetch promptly and that the page's time reaches the
// log. Skipped where the proxies are not installed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialup/dialupstate.h"
#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "net/tclientsocket.h"
#include "platform/errorreport.h"
#include "support/fakeclock.h"
#include "support/loopback.h"
#include "support/wholefetch.h"

namespace adjust {
namespace {

using test::ErrorsCaught;
using test::ProxyWindow;
using test::TestServer;
using test::WaitUntil;

// The unprivileged user the proxies run as when the tests run as root (squid
// refuses root without a user to switch to, tinyproxy wants one too).
constexpr int kNobody = 65534;

int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(at);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
        port = ntohs(at.sin_port);
    }
    ::close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
    ::close(fd);
    return ok;
}

// One proxy process with a configuration of its own in a temporary folder,
// listening on 127.0.0.1 only and forwarding only to 127.0.0.1.
class Proxy {
public:
    enum Kind { Squid, Tinyproxy };

    explicit Proxy(Kind kind) : kind_(kind) {}

    ~Proxy() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(10000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }

    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // Empty when the proxy runs and accepts connections; else why not, with
    // `missing` telling whether the reason is only a missing program.
    std::string Start(bool* missing) {
        *missing = false;
        const QString name = kind_ == Squid ? "squid" : "tinyproxy";
        const QString program =
            QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
        if (program.isEmpty()) {
            *missing = true;
            return name.toStdString() + " is not installed";
        }
        if (!dir_.isValid()) {
            return "no temporary folder";
        }
        QStringList command;
        if (geteuid() == 0) {
            const QString setpriv = QStandardPaths::findExecutable("setpriv");
            if (setpriv.isEmpty()) {
                *missing = true;
                return "setpriv is needed to run the proxy unprivileged";
            }
            // The folder must be the proxy user's: it writes its pid and logs.
            if (chown(QFile::encodeName(dir_.path()).constData(), kNobody, kNobody) != 0) {
                return "cannot hand the temporary folder to the proxy user";
            }
            command << setpriv << QString("--reuid=%1").arg(kNobody)
                    << QString("--regid=%1").arg(kNobody) << "--clear-groups"
                    << "--inh-caps=-all"
                    << "--bounding-set=-all";
        }
        port_ = FreeLoopbackPort();
        const QString config = dir_.filePath(name + ".conf");
        if (!Write(config, kind_ == Squid ? SquidConfig() : TinyproxyConfig()) ||
            (kind_ == Tinyproxy && !Write(dir_.filePath("filter"), "^127\\.0\\.0\\.1$\n"))) {
            return "cannot write the configuration";
        }
        command << program;
        if (kind_ == Squid) {
            command << "-N"
                    << "-f" << config;
        } else {
            command << "-d"
                    << "-c" << config;
        }
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setWorkingDirectory(dir_.path());
        process_.start(command.takeFirst(), command);
        if (!process_.waitForStarted(5000)) {
            return "cannot start " + name.toStdString();
        }
        // Bounded: squid needs a second or two to come up.
        QElapsedTimer waited;
        waited.start();
        while (!Accepts(port_)) {
            if (process_.state() == QProcess::NotRunning || waited.elapsed() > 20000) {
                return name.toStdString() + " did not come up: " + process_.readAll().toStdString();
            }
            process_.waitForFinished(50);
        }
        return {};
    }

    int Port() const { return port_; }

private:
    static bool Write(const QString& path, const QString& text) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
    }

    QString SquidConfig() const {
        const QString d = dir_.path();
        // Memory only, no helpers (pinger off), DNS (never needed: the
        // origin is numeric) only on loopback, and an ACL that forwards to
        // 127.0.0.1 alone.
        return QString(
                   "http_port 127.0.0.1:%1\n"
                   "pid_filename %2/squid.pid\n"
                   "cache_log %2/cache.log\n"
                   "access_log stdio:%2/access.log\n"
                   "cache_store_log none\n"
                   "coredump_dir %2\n"
                   "netdb_filename none\n"
                   "cache_mem 8 MB\n"
                   "pinger_enable off\n"
                   "dns_nameservers 127.0.0.1\n"
                   "icp_port 0\n"
                   "htcp_port 0\n"
                   "shutdown_lifetime 0 seconds\n"
                   "visible_hostname localhost\n"
                   "acl client src 127.0.0.1/32\n"
                   "acl origin dst 127.0.0.1/32\n"
                   "http_access allow client origin\n"
                   "http_access deny all\n")
            .arg(port_)
            .arg(d);
    }

    QString TinyproxyConfig() const {
        const QString d = dir_.path();
        // The filter lets it forward to 127.0.0.1 alone.
        return QString(
                   "Port %1\n"
                   "Listen 127.0.0.1\n"
                   "Timeout 10\n"
                   "MaxClients 10\n"
                   "Allow 127.0.0.1\n"
                   "LogFile \"%2/tinyproxy.log\"\n"
                   "LogLevel Info\n"
                   "PidFile \"%2/tinyproxy.pid\"\n"
                   "Filter \"%2/filter\"\n"
                   "FilterDefaultDeny Yes\n")
            .arg(port_)
            .arg(d);
    }

    Kind kind_;
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
};

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One fetch through `kind`, entered in the window as `server`.
void FetchThrough(Proxy::Kind kind, const std::string& server) {
    Proxy proxy(kind);
    bool missing = false;
    const std::string why = proxy.Start(&missing);
    if (missing) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(why, "");

    ErrorsCaught errors;
    TestServer origin;
    ASSERT_TRUE(origin.Listening());
    FetchState state;
    state.TimeUrl =
        "http://127.0.0.1:" + std::to_string(origin.Port()) + "/cgi-bin/JST.pl?via=" + server;
    state.TimeKeyword = "Date.parse";
    test::FakeClock clock;
    clock.SetTimeOfDay(12, 34, 56);
    ProxyWindow window;
    window.server = server;
    window.port = std::to_string(proxy.Port());
    const RunMode mode;
    TClientSocket socket;
    TimeRequest request(
        state, socket, window, clock, [] { return kDialupConnected; }, mode);
    QElapsedTimer sinceReply;
    qint64 endedAfter = -1;
    socket.OnConnect = [&] { request.ClientSocket1Connect(); };
    socket.OnRead = [&] { request.ClientSocket1Read(); };
    socket.OnDisconnect = [&] {
        request.ClientSocket1Disconnect();
        endedAfter = sinceReply.elapsed();
    };

    request.StartClick();
    ASSERT_TRUE(WaitUntil(
        [&] { return origin.Accepted() == 1 && origin.Received().contains("\r\n\r\n"); }, 10000));
    const QByteArray body =
        "<html><script>var t = Date.parse(\"Jan 1, 2024 12:34:56 GMT+0900\");"
        "</script></html>\n";
    origin.Send("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n" + body);
    origin.Finish();
    sinceReply.start();
    ASSERT_TRUE(WaitUntil([&] { return endedAfter >= 0; }, 10000));

    // The proxy closes right after the reply, and that close ends the fetch.
    ::testing::Test::RecordProperty("ended_ms_after_reply", static_cast<int>(endedAfter));
    EXPECT_LT(endedAfter, 1000);
    const QByteArray received = origin.Received();
    const QByteArray requestLine = received.left(received.indexOf("\r\n"));
    EXPECT_TRUE(requestLine.startsWith(
        QByteArray::fromStdString("GET /cgi-bin/JST.pl?via=" + server + " HTTP/1.")))
        << requestLine.toStdString();
    const auto& lines = window.log.Lines();
    EXPECT_TRUE(Contains(lines, "接続しました [ 127.0.0.1 ]"));
    EXPECT_TRUE(Contains(lines, "切断されました [ 127.0.0.1 ]"));
    EXPECT_TRUE(Contains(lines, "Server 12:34:56"));
    EXPECT_EQ(clock.setCalls, std::vector<std::int64_t>{});
    EXPECT_FALSE(socket.Active());
    EXPECT_EQ(errors.messages, std::vector<std::string>{});
}

TEST(FetchThroughProxy, Squid) {
    FetchThrough(Proxy::Squid, "127.0.0.1");
}

// Entered by name: the socket resolves it.
TEST(FetchThroughProxy, Tinyproxy) {
    FetchThrough(Proxy::Tinyproxy, "localhost");
}

}  // namespace
}  // namespace adjust
