// One fetch, from Start to the clock decision, on loopback: the tool's own
// path (TimeRequest over TClientSocket, driven by a Qt event loop, ending in
// AdjustClock) against the least any client must do (a blocking socket that
// connects, sends the same request, reads until the close and finds the time
// after the keyword). Both talk to the same server thread, in alternating
// rounds, so they see the same machine at the same moment.
//
//   adjust_fetchbench [--rounds N] [--warmup N]
//
// Prints one JSON object: the milliseconds of every measured round of each.
// The clock is never set: the tool's clock service refuses every change, and
// the server's page carries the local time, so no step is even asked for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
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
// time of day to Date.parse.
std::string TimePage() {
    const std::string body =
        "<html><head><title>JST Clock</title></head>\n<body>\n<script "
        "type=\"text/javascript\">\n<!--\nvar jst = " +
        std::string(kKeyword) + "(\"" + LocalTimeOfDay() +
        "\");\ndocument.write(jst);\n// -->\n</script>\n</body></html>\n";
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

// The window's side of a fetch: always-on, through the "proxy" at the
// loopback server, correction 0.
class BenchWindow final : public adjust::FetchWindow {
public:
    explicit BenchWindow(int port) : port_(std::to_string(port)) {}
    int LanType() const override { return 1; }
    bool ProxyUse() const override { return true; }
    std::string ServerText() const override { return "127.0.0.1"; }
    std::string PortText() const override { return port_; }
    std::string AdjustText() const override { return "0"; }
    adjust::RunLog& Log() override { return log; }
    void ProcessMessagesUntilDrawn() override {}
    void CloseMainWindow() override {}

    adjust::MemoryRunLog log;

private:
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
// window owns the socket for its whole life.
class ToolFetch {
public:
    explicit ToolFetch(int port)
        : window_(port),
          request_(
              state_, socket_, window_, clock_, [] { return 0; }, mode_) {
        state_.TimeUrl = adjust::DefaultTimeUrl();
        state_.TimeKeyword = kKeyword;
        socket_.OnConnect = [this] { request_.ClientSocket1Connect(); };
        socket_.OnRead = [this] { request_.ClientSocket1Read(); };
        socket_.OnDisconnect = [this] {
            request_.ClientSocket1Disconnect();
            decided_ = Clock::now();
            done_ = true;
            loop_.quit();
        };
        adjust::SetErrorSink([this](const std::string& message) {
            error_ = message;
            loop_.quit();
        });
    }

    double Run() {
        done_ = false;
        error_.clear();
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
    adjust::TClientSocket socket_;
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
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--rounds" && i + 1 < argc) {
                rounds = Count(argv[++i], "--rounds");
            } else if (arg == "--warmup" && i + 1 < argc) {
                warmup = Count(argv[++i], "--warmup");
            } else {
                throw std::runtime_error("usage: adjust_fetchbench [--rounds N] [--warmup N]");
            }
        }
        LoopbackServer server;
        ToolFetch tool(server.Port());
        PlainFetch plain(server.Port());
        for (int i = 0; i < warmup; ++i) {
            tool.Run();
            plain.Run();
        }
        std::vector<double> toolMs;
        std::vector<double> plainMs;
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
        std::printf(
            "{\"ok\":true,\"rounds\":%d,\"reply_bytes\":%zu,\"tool_ms\":[%s],\"plain_ms\":[%s]}\n",
            rounds, TimePage().size(), Join(toolMs).c_str(), Join(plainMs).c_str());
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
