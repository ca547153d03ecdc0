// A thousand fetches in one process, over the real socket component against a
// loopback server, with a fake clock: a program left running (or started
// again and again by a scheduler that keeps it alive) must not lose a
// descriptor or keep memory per fetch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "net/tclientsocket.h"
#include "support/fakeclock.h"
#include "support/loopback.h"
#include "support/wholefetch.h"

#if defined(__SANITIZE_ADDRESS__)
#define ADJUST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADJUST_TEST_ASAN 1
#endif
#endif
#ifdef ADJUST_TEST_ASAN
// From the sanitizer runtime (g++ ships no header that declares it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace adjust {
namespace {

using test::ErrorsCaught;
using test::FdCount;
using test::ProxyWindow;
using test::WaitUntil;
using ::testing::ElementsAre;

// Bytes of heap in use. Under AddressSanitizer freed blocks wait in its
// quarantine, which the resident size counts but this does not.
long long HeapInUse() {
#ifdef ADJUST_TEST_ASAN
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long long>(mallinfo2().uordblks);
#endif
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Answers every connection with the same page once the request is in, then
// closes; the descriptor is closed before the client can see the end, so
// between fetches the server holds nothing but its listening socket.
class PageServer {
public:
    explicit PageServer(std::string page) : page_(std::move(page)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listen_, 16) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0) {
            std::perror("loopback server");
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PageServer() {
        const char stop = 'x';
        static_cast<void>(write(wake_[1], &stop, 1));
        thread_.join();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int Port() const { return port_; }
    int Served() const { return served_; }

private:
    bool Readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0) {
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    void Serve() {
        while (Readable(listen_)) {
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos && Readable(fd)) {
                char chunk[2048];
                const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                request.append(chunk, static_cast<std::size_t>(n));
            }
            std::size_t sent = 0;
            while (sent < page_.size()) {
                const ssize_t n = send(fd, page_.data() + sent, page_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            close(fd);
            ++served_;
        }
    }

    std::string page_;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> served_{0};
    std::thread thread_;
};

TEST(ManyFetches, AThousandFetchesInOneProcessLeaveNoDescriptorAndNoMemoryBehind) {
    constexpr int kFetches = 1000;
    // Fetches before the first measure: caches, the thread-stack cache and
    // the allocator's pools have settled by then.
    constexpr int kWarmUp = 100;

    ErrorsCaught errors;
    PageServer server(
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
        "<html><script>var t = Date.parse(\"Jan 1, 2024 12:00:30 GMT+0900\");</script></html>\n");
    FetchState state;
    state.TimeUrl = DefaultTimeUrl();
    state.TimeKeyword = "Date.parse";
    test::FakeClock clock;
    ProxyWindow window;
    window.port = std::to_string(server.Port());
    const RunMode mode;
    TClientSocket socket;
    TimeRequest request(
        state, socket, window, clock, [] { return kDialupConnected; }, mode);
    int disconnects = 0;
    socket.OnConnect = [&] { request.ClientSocket1Connect(); };
    socket.OnRead = [&] { request.ClientSocket1Read(); };
    socket.OnDisconnect = [&] {
        request.ClientSocket1Disconnect();
        ++disconnects;
    };

    int descriptorsAfterWarmUp = 0;
    long residentAfterWarmUp = 0;
    long long heapAfterWarmUp = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kFetches; ++i) {
        SCOPED_TRACE("fetch " + std::to_string(i + 1));
        // Every other fetch names the server, so a name lookup runs on its
        // own thread.
        window.server = i % 2 == 0 ? "127.0.0.1" : "localhost";
        clock.SetTimeOfDay(12, 0, 0);
        const std::int64_t before = clock.wallSeconds;
        request.StartClick();
        ASSERT_TRUE(WaitUntil([&] { return disconnects == i + 1; }, 10000));
        ASSERT_THAT(window.log.Lines(),
                    ElementsAre("接続しました [ 127.0.0.1 ]", "切断されました [ 127.0.0.1 ]",
                                "取得に 0 ミリ秒かかりました", "Server 12:00:30", "Local  12:00:00",
                                "30 秒のずれがあります", "時刻を合わせました"));
        ASSERT_THAT(clock.setCalls, ElementsAre(before + 30));
        clock.setCalls.clear();
        ASSERT_TRUE(errors.messages.empty()) << errors.messages.front();

        const int descriptors = FdCount();
        if (i + 1 == kWarmUp) {
            descriptorsAfterWarmUp = descriptors;
            residentAfterWarmUp = ResidentKb();
            heapAfterWarmUp = HeapInUse();
        } else if (i + 1 > kWarmUp) {
            ASSERT_EQ(descriptors, descriptorsAfterWarmUp);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long resident = ResidentKb();
    const long long heap = HeapInUse();
    EXPECT_EQ(server.Served(), kFetches);
    std::printf(
        "%d fetches in %.2f s; after %d and after %d: %d and %d descriptors, "
        "VmRSS %ld and %ld kB, heap in use %lld and %lld bytes\n",
        kFetches, seconds, kWarmUp, kFetches, descriptorsAfterWarmUp, FdCount(),
        residentAfterWarmUp, resident, heapAfterWarmUp, heap);
    ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
    ::testing::Test::RecordProperty("rss_growth_kb",
                                    std::to_string(resident - residentAfterWarmUp));
    ::testing::Test::RecordProperty("heap_growth_bytes", std::to_string(heap - heapAfterWarmUp));

    // 900 fetches: a block of 32 bytes kept per fetch would show as 28 kB.
    EXPECT_LT(heap - heapAfterWarmUp, 16 * 1024);
#ifndef ADJUST_TEST_ASAN
    // Under AddressSanitizer the resident size grows with every block freed
    // (its quarantine keeps them, up to hundreds of MB), so only the heap in
    // use tells there.
    EXPECT_LT(resident - residentAfterWarmUp, 1024);
#endif
}

}  // namespace
}  // namespace adjust
