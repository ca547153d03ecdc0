// One fetch, from Start to the clock decision, on loopback: the tool's own
// path (TimeRequest over TClientSocket, driven by a Qt event loop, ending in
// AdjustClock) against the least any client must do (a blocking socket that
// connects, sends the same request, reads until the close and finds the time
// after the keyword). Both talk to the same server thread, in alternating
// rounds, so they see the same machine at the same moment.
//
// With --curl, one HTTPS fetch too: the tool's path over TlsClientSocket,
// straight to a loopback HTTPS origin (tests/support/tlsorigin), against curl
// fetching the same page from the same origin, again in alternating rounds.
// Neither resumes a session: the tool's client keeps no session cache and
// no tickets, the origin issues none, and curl runs with --no-sessionid, so
// every round is a full handshake. curl's figure is its own time_total (see
// bench/README.md for why not the process's wall time, which is kept too).
//
//   adjust_fetchbench [--rounds N] [--warmup N]
//                     [--curl PATH --https-rounds N --https-warmup N]
//
// Prints one JSON object: the milliseconds of every measured round of each.
// The clock is never set: the tool's clock service refuses every change, and
// the server's page carries the local time, so no step is even asked for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "platform/clock.h"
#include "platform/errorreport.h"
#include "platform/runlog.h"
#include "platform/tclientsocket.h"
#include "platform/tlsclientsocket.h"
#include "support/tlsorigin.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKeyword = "Date.parse";

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string LocalTimeOfDay() {
    return adjust::SystemClock().LocalTimeOfDay();
}

// A time page like the public one: a short HTML page whose script hands the
// time of day to Date.parse. Its length does not depend on the time.
std::string TimeBody() {
    return "<html><head><title>JST Clock</title></head>\n<body>\n<script "
           "type=\"text/javascript\">\n<!--\nvar jst = " +
           std::string(kKeyword) + "(\"" + LocalTimeOfDay() +
           "\");\ndocument.write(jst);\n// -->\n</script>\n</body></html>\n";
}

std::string TimePage() {
    const std::string body = TimeBody();
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Answers every connection like a proxy answering an absolute-URL GET: reads
// the request head, sends the page and closes.
class LoopbackServer {
public:
    LoopbackServer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 64) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }

    ~LoopbackServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }

private:
    void Serve() {
        while (!stop_) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            std::string request;
            char chunk[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    break;
                }
                request.append(chunk, static_cast<std::size_t>(got));
            }
            const std::string page = TimePage();
            std::size_t sent = 0;
            while (sent < page.size()) {
                const ssize_t put =
                    send(client, page.data() + sent, page.size() - sent, MSG_NOSIGNAL);
                if (put <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(put);
            }
            close(client);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The machine's clocks for reading; setting is refused and counted, so a
// benchmark can never move the clock.
class ReadOnlyClock final : public adjust::ClockService {
public:
    std::uint32_t TickCount() override { return system_.TickCount(); }
    std::string LocalTimeOfDay() override { return system_.LocalTimeOfDay(); }
    std::int64_t LocalSeconds() override { return system_.LocalSeconds(); }
    int SetLocalSeconds(std::int64_t /*seconds*/) override {
        ++refused;
        return EPERM;
    }
    void SleepMs(std::uint32_t /*ms*/) override {}

    int refused = 0;

private:
    adjust::SystemClock system_;
};

// The window's side of a fetch: always-on, correction 0; through the "proxy"
// at the loopback server when given its port, else straight to the url.
class BenchWindow final : public adjust::FetchWindow {
public:
    explicit BenchWindow(int proxyPort) : proxy_(proxyPort > 0), port_(std::to_string(proxyPort)) {}
    int LanType() const override { return 1; }
    bool ProxyUse() const override { return proxy_; }
    std::string ServerText() const override { return "127.0.0.1"; }
    std::string PortText() const override { return port_; }
    std::string AdjustText() const override { return "0"; }
    adjust::RunLog& Log() override { return log; }
    void ProcessMessagesUntilDrawn() override {}
    void CloseMainWindow() override {}

    adjust::MemoryRunLog log;

private:
    bool proxy_;
    std::string port_;
};

bool HasDecision(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line == "２秒以内の誤差なので自動調整しません" || line == "時刻を合わせました" ||
            line == "１分以上違うので自動調整しません") {
            return true;
        }
    }
    return false;
}

// The tool's path. One object for the whole run, as in the program, where the
// window owns the socket for its whole life. `proxyPort` 0 fetches `url`
// directly (the https rounds).
template <class Socket>
class ToolFetch {
public:
    ToolFetch(const std::string& url, int proxyPort)
        : window_(proxyPort),
          request_(
              state_, socket_, window_, clock_, [] { return 0; }, mode_) {
        state_.TimeUrl = url;
        state_.TimeKeyword = kKeyword;
        socket_.OnConnect = [this] { request_.ClientSocket1Connect(); };
        socket_.OnRead = [this] { request_.ClientSocket1Read(); };
        socket_.OnDisconnect = [this] {
            request_.ClientSocket1Disconnect();
            decided_ = Clock::now();
            done_ = true;
            loop_.quit();
        };
    }

    double Run() {
        done_ = false;
        error_.clear();
        // Here, not once: the sink is the process's, and two fetch paths
        // take turns.
        adjust::SetErrorSink([this](const std::string& message) {
            error_ = message;
            loop_.quit();
        });
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &loop_, &QEventLoop::quit);
        limit.start(10000);
        const Clock::time_point start = Clock::now();
        adjust::GuardEvent([this] { request_.StartClick(); });
        if (!done_ && error_.empty()) {
            loop_.exec();
        }
        if (!error_.empty()) {
            throw std::runtime_error("the tool's fetch failed: " + error_);
        }
        if (!done_) {
            throw std::runtime_error("the tool's fetch did not end within 10 s");
        }
        if (!HasDecision(window_.log.Lines())) {
            throw std::runtime_error("the tool's fetch ended without a clock decision");
        }
        if (clock_.refused != 0) {
            throw std::runtime_error("the tool asked to set the clock");
        }
        return MsBetween(start, decided_);
    }

private:
    adjust::FetchState state_;
    Socket socket_;
    BenchWindow window_;
    ReadOnlyClock clock_;
    adjust::RunMode mode_;
    adjust::TimeRequest request_;
    QEventLoop loop_;
    bool done_ = false;
    Clock::time_point decided_{};
    std::string error_;
};

// The least a client must do: connect, send, read until the close, find the
// time after the keyword and compare it with the local time.
class PlainFetch {
public:
    explicit PlainFetch(int port) : request_(adjust::BuildTimeRequest(adjust::DefaultTimeUrl())) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address_.sin_port = htons(static_cast<std::uint16_t>(port));
    }

    double Run() {
        const Clock::time_point start = Clock::now();
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
            if (fd >= 0) {
                close(fd);
            }
            throw std::runtime_error(std::string("plain client: ") + std::strerror(errno));
        }
        if (send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request_.size())) {
            close(fd);
            throw std::runtime_error("plain client: short send");
        }
        std::size_t length = 0;
        for (;;) {
            const ssize_t got = recv(fd, reply_ + length, sizeof reply_ - 1 - length, 0);
            if (got <= 0) {
                break;
            }
            length += static_cast<std::size_t>(got);
            if (length == sizeof reply_ - 1) {
                break;
            }
        }
        close(fd);
        reply_[length] = '\0';
        const char* keyword = std::strstr(reply_, kKeyword);
        const char* colon = keyword != nullptr ? std::strchr(keyword, ':') : nullptr;
        if (colon == nullptr || colon - keyword < 2 || colon - keyword > 34 ||
            colon + 6 > reply_ + length) {
            throw std::runtime_error("plain client: no time after the keyword");
        }
        const int server = Seconds(colon - 2);
        const int here = Seconds(LocalTimeOfDay().c_str());
        // The page carries the local time: a gap of a step or more would mean
        // a broken round, not a slow one.
        if (std::abs(server - here) > 2 && std::abs(server - here) < 86398) {
            throw std::runtime_error("plain client: the page's time is not the local time");
        }
        return MsBetween(start, Clock::now());
    }

private:
    static int TwoDigits(const char* text) {
        if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
            throw std::runtime_error("plain client: no time after the keyword");
        }
        return (text[0] - '0') * 10 + (text[1] - '0');
    }

    // Seconds of the day of "HH:MM:SS".
    static int Seconds(const char* text) {
        return TwoDigits(text) * 3600 + TwoDigits(text + 3) * 60 + TwoDigits(text + 6);
    }

    std::string request_;
    sockaddr_in address_{};
    char reply_[30000];
};

// curl fetching the same https url, one process per round, as a user would
// run it: no session to resume (--no-sessionid), the test authority trusted
// (--cacert), no proxy from the environment (--noproxy), no ~/.curlrc (-q),
// HTTP/1.0 like the tool's request. Its figure is its own time_total: from
// the start of the transfer (the TLS context and the authority file loaded,
// the connection, the handshake) to the last byte, without starting the
// process and loading its libraries, which the tool, measured inside a
// running process, does not pay either. The process's wall time is kept
// alongside for reference.
class CurlFetch {
public:
    CurlFetch(std::string curl, const std::string& caFile, std::string url, std::size_t pageBytes)
        : curl_(std::move(curl)), pageBytes_(pageBytes) {
        args_ = {curl_,
                 "-q",
                 "-sS",
                 "--no-sessionid",
                 "--cacert",
                 caFile,
                 "--noproxy",
                 "*",
                 "--http1.0",
                 "-o",
                 "/dev/null",
                 "-w",
                 "%{http_code} %{size_download} %{time_total}",
                 std::move(url)};
        // Only the clock shim of the preloaded libraries goes on to curl: a
        // sanitizer's runtime would report curl's own leaks as a failure.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("LD_PRELOAD=", 0) != 0) {
                env_.push_back(text);
            } else if (const std::size_t at = text.find("clockshim"); at != std::string::npos) {
                const std::size_t begin = text.find_last_of("=: ", at) + 1;
                const std::size_t end = text.find_first_of(": ", at);
                env_.push_back("LD_PRELOAD=" + text.substr(begin, end - begin));
            }
        }
    }

    struct Round {
        double ownMs = 0;
        double wallMs = 0;
    };

    Round Run() {
        std::vector<char*> argv;
        for (std::string& arg : args_) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : env_) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("curl: pipe: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const Clock::time_point start = Clock::now();
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, curl_.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            throw std::runtime_error("curl: " + std::string(std::strerror(spawned)));
        }
        std::string text;
        char chunk[256];
        for (ssize_t got = 0; (got = read(out[0], chunk, sizeof chunk)) != 0;) {
            if (got < 0 && errno != EINTR) {
                break;
            }
            if (got > 0) {
                text.append(chunk, static_cast<std::size_t>(got));
            }
        }
        close(out[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        const double wall = MsBetween(start, Clock::now());
        // "CODE BYTES SECONDS", as asked for with -w.
        char* end = nullptr;
        const long code = std::strtol(text.c_str(), &end, 10);
        const unsigned long long bytes = std::strtoull(end, &end, 10);
        const double seconds = std::strtod(end, &end);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || code != 200 || *end != '\0' ||
            seconds <= 0) {
            throw std::runtime_error("curl failed (status " + std::to_string(status) +
                                     "): " + text);
        }
        // The page's body, whole: a short read would make curl look fast.
        if (bytes != pageBytes_) {
            throw std::runtime_error("curl read " + std::to_string(bytes) + " bytes of " +
                                     std::to_string(pageBytes_));
        }
        return {seconds * 1000.0, wall};
    }

private:
    std::string curl_;
    std::size_t pageBytes_;
    std::vector<std::string> args_;
    std::vector<std::string> env_;
};

std::string Join(const std::vector<double>& values) {
    std::string out;
    char number[32];
    for (const double value : values) {
        (void)std::snprintf(number, sizeof number, "%s%.4f", out.empty() ? "" : ",", value);
        out += number;
    }
    return out;
}

int Count(const char* text, const char* name) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 100000) {
        throw std::runtime_error(std::string("bad value for ") + name);
    }
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    try {
        int rounds = 200;
        int warmup = 20;
        std::string curl;
        int httpsRounds = 50;
        int httpsWarmup = 5;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--rounds" && i + 1 < argc) {
                rounds = Count(argv[++i], "--rounds");
            } else if (arg == "--warmup" && i + 1 < argc) {
                warmup = Count(argv[++i], "--warmup");
            } else if (arg == "--curl" && i + 1 < argc) {
                curl = argv[++i];
            } else if (arg == "--https-rounds" && i + 1 < argc) {
                httpsRounds = Count(argv[++i], "--https-rounds");
            } else if (arg == "--https-warmup" && i + 1 < argc) {
                httpsWarmup = Count(argv[++i], "--https-warmup");
            } else {
                throw std::runtime_error(
                    "usage: adjust_fetchbench [--rounds N] [--warmup N] "
                    "[--curl PATH --https-rounds N --https-warmup N]");
            }
        }
        std::vector<double> toolMs;
        std::vector<double> plainMs;
        {
            LoopbackServer server;
            ToolFetch<adjust::TClientSocket> tool(adjust::DefaultTimeUrl(), server.Port());
            PlainFetch plain(server.Port());
            for (int i = 0; i < warmup; ++i) {
                tool.Run();
                plain.Run();
            }
            for (int i = 0; i < rounds; ++i) {
                // Alternating order, so neither always runs right after the other.
                if (i % 2 == 0) {
                    toolMs.push_back(tool.Run());
                    plainMs.push_back(plain.Run());
                } else {
                    plainMs.push_back(plain.Run());
                    toolMs.push_back(tool.Run());
                }
            }
        }
        std::string https;
        if (!curl.empty()) {
            const std::string& certificates = adjust::test::TestCertificates();
            const std::string ca = certificates + "/ca.pem";
            // The tool's client trusts what every OpenSSL client trusts: here
            // the test authority alone. Set before its first handshake.
            setenv("SSL_CERT_FILE", ca.c_str(), 1);
            adjust::test::TlsOrigin origin(
                {certificates + "/good.pem", certificates + "/good.key", true, TimePage});
            // A numeric host: neither side resolves a name.
            const std::string url =
                "https://127.0.0.1:" + std::to_string(origin.Port()) + "/cgi-bin/JST.pl";
            ToolFetch<adjust::TlsClientSocket> tool(url, 0);
            CurlFetch client(curl, ca, url, TimeBody().size());
            for (int i = 0; i < httpsWarmup; ++i) {
                tool.Run();
                client.Run();
            }
            std::vector<double> ours;
            std::vector<double> theirs;
            std::vector<double> theirsWall;
            const auto curlRound = [&] {
                const CurlFetch::Round round = client.Run();
                theirs.push_back(round.ownMs);
                theirsWall.push_back(round.wallMs);
            };
            for (int i = 0; i < httpsRounds; ++i) {
                if (i % 2 == 0) {
                    ours.push_back(tool.Run());
                    curlRound();
                } else {
                    curlRound();
                    ours.push_back(tool.Run());
                }
            }
            https = ",\"https_rounds\":" + std::to_string(httpsRounds) + ",\"https_tool_ms\":[" +
                    Join(ours) + "],\"curl_ms\":[" + Join(theirs) + "],\"curl_wall_ms\":[" +
                    Join(theirsWall) + "]";
        }
        std::printf(
            "{\"ok\":true,\"rounds\":%d,\"reply_bytes\":%zu,\"tool_ms\":[%s],\"plain_ms\":[%s]"
            "%s}\n",
            rounds, TimePage().size(), Join(toolMs).c_str(), Join(plainMs).c_str(), https.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::string message;
        for (const char* c = e.what(); *c != '\0'; ++c) {
            if (*c == '"' || *c == '\\') {
                message += '\\';
            }
            message += static_cast<unsigned char>(*c) < 0x20 ? ' ' : *c;
        }
        std::printf("{\"ok\":false,\"error\":\"%s\"}\n", message.c_str());
        return 1;
    }
}
