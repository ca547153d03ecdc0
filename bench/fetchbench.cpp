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
// Each round of either side is a fresh process: the tool's is
// adjust_httpsonce (--once), whose first fetch loads the TLS module
// (--tls-module) as the program's first https:// fetch does, and counts it.
// Neither resumes a session: the tool's client keeps no session cache and
// no tickets, the origin issues none, and curl runs with --no-sessionid, so
// every round is a full handshake. Both figures are the process's own
// (bench/README.md says why not its wall time, which is kept for curl).
//
//   adjust_fetchbench [--rounds N] [--warmup N]
//                     [--curl PATH --once PATH --tls-module PATH
//                      --https-rounds N --https-warmup N]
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

#include "clock/clock.h"
#include "fetch/timerequest.h"
#include "net/tclientsocket.h"
#include "support/tlsorigin.h"
#include "toolfetch.h"

namespace {

using bench::Clock;
using bench::kKeyword;
using bench::MsBetween;
using bench::ToolFetch;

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

// One run of a program with its standard output collected.
struct Spawned {
    std::string out;
    int status = 0;
    double wallMs = 0;
};

Spawned Spawn(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(args[0] + ": pipe: " + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const Clock::time_point start = Clock::now();
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        throw std::runtime_error(args[0] + ": " + std::strerror(spawned));
    }
    Spawned result;
    char chunk[256];
    for (ssize_t got = 0; (got = read(out[0], chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        if (got > 0) {
            result.out.append(chunk, static_cast<std::size_t>(got));
        }
    }
    close(out[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    result.wallMs = MsBetween(start, Clock::now());
    return result;
}

std::vector<std::string> Environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    return env;
}

// The tool's https fetch as a run of the program meets it: the first fetch
// of a fresh process (adjust_httpsonce), which loads the TLS module, and with
// it OpenSSL, inside its Start-to-decision time. This process links OpenSSL
// for its origin, so the tool's rounds cannot run in it. The figures are the
// program's own (its first fetch, and a second one in the same process), not
// the wall time of its process, as for curl.
class FreshToolFetch {
public:
    FreshToolFetch(std::string program, std::string module, std::string url)
        : args_{std::move(program), std::move(url), std::move(module)}, env_(Environment()) {}

    struct Round {
        double firstMs = 0;
        double laterMs = 0;
    };

    Round Run() {
        const Spawned run = Spawn(args_, env_);
        char* end = nullptr;
        const double first = std::strtod(run.out.c_str(), &end);
        const double later = std::strtod(end, &end);
        if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 || first <= 0 || later <= 0) {
            throw std::runtime_error("the tool's fresh https fetch failed (status " +
                                     std::to_string(run.status) + "): " + run.out);
        }
        return {first, later};
    }

private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
};

// curl fetching the same https url, one process per round, as a user would
// run it: no session to resume (--no-sessionid), the test authority trusted
// (--cacert), no proxy from the environment (--noproxy), no ~/.curlrc (-q),
// HTTP/1.0 like the tool's request. Its figure is its own time_total: from
// the start of the transfer (the TLS context and the authority file loaded,
// the connection, the handshake) to the last byte, without starting the
// process and loading its libraries (libssl among them). The process's wall
// time is kept alongside for reference.
class CurlFetch {
public:
    CurlFetch(std::string curl, const std::string& caFile, std::string url, std::size_t pageBytes)
        : pageBytes_(pageBytes) {
        args_ = {std::move(curl),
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
        for (const std::string& text : Environment()) {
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
        const Spawned run = Spawn(args_, env_);
        // "CODE BYTES SECONDS", as asked for with -w.
        char* end = nullptr;
        const long code = std::strtol(run.out.c_str(), &end, 10);
        const unsigned long long bytes = std::strtoull(end, &end, 10);
        const double seconds = std::strtod(end, &end);
        if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 || code != 200 || *end != '\0' ||
            seconds <= 0) {
            throw std::runtime_error("curl failed (status " + std::to_string(run.status) +
                                     "): " + run.out);
        }
        // The page's body, whole: a short read would make curl look fast.
        if (bytes != pageBytes_) {
            throw std::runtime_error("curl read " + std::to_string(bytes) + " bytes of " +
                                     std::to_string(pageBytes_));
        }
        return {seconds * 1000.0, run.wallMs};
    }

private:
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
        std::string once;
        std::string module;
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
            } else if (arg == "--once" && i + 1 < argc) {
                once = argv[++i];
            } else if (arg == "--tls-module" && i + 1 < argc) {
                module = argv[++i];
            } else if (arg == "--https-rounds" && i + 1 < argc) {
                httpsRounds = Count(argv[++i], "--https-rounds");
            } else if (arg == "--https-warmup" && i + 1 < argc) {
                httpsWarmup = Count(argv[++i], "--https-warmup");
            } else {
                throw std::runtime_error(
                    "usage: adjust_fetchbench [--rounds N] [--warmup N] "
                    "[--curl PATH --once PATH --tls-module PATH --https-rounds N "
                    "--https-warmup N]");
            }
        }
        if (!curl.empty() && (once.empty() || module.empty())) {
            throw std::runtime_error("--curl needs --once and --tls-module");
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
            FreshToolFetch tool(once, module, url);
            CurlFetch client(curl, ca, url, TimeBody().size());
            for (int i = 0; i < httpsWarmup; ++i) {
                tool.Run();
                client.Run();
            }
            std::vector<double> ours;
            std::vector<double> oursLater;
            std::vector<double> theirs;
            std::vector<double> theirsWall;
            const auto toolRound = [&] {
                const FreshToolFetch::Round round = tool.Run();
                ours.push_back(round.firstMs);
                oursLater.push_back(round.laterMs);
            };
            const auto curlRound = [&] {
                const CurlFetch::Round round = client.Run();
                theirs.push_back(round.ownMs);
                theirsWall.push_back(round.wallMs);
            };
            for (int i = 0; i < httpsRounds; ++i) {
                if (i % 2 == 0) {
                    toolRound();
                    curlRound();
                } else {
                    curlRound();
                    toolRound();
                }
            }
            https = ",\"https_rounds\":" + std::to_string(httpsRounds) + ",\"https_tool_ms\":[" +
                    Join(ours) + "],\"https_tool_later_ms\":[" + Join(oursLater) +
                    "],\"curl_ms\":[" + Join(theirs) + "],\"curl_wall_ms\":[" + Join(theirsWall) +
                    "]";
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
