// A loopback HTTPS origin for tests and benchmarks, on OpenSSL: it serves one
// connection at a time with the certificate it is given, reads the request up
// to its empty line, sends the page, and ends either with TLS's close_notify
// or with only the TCP close, or holds the connection open until the client
// ends it. What each visit did is kept, down to whether the client said
// close_notify at its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace adjust::test {

// Makes the test certificates (tests/support/make-test-certs.sh) in a
// temporary folder once per process and returns that folder; throws when
// that fails.
const std::string& TestCertificates();

class TlsOrigin {
public:
    struct Options {
        std::string certificate;            // PEM chain file
        std::string key;                    // PEM key file
        bool closeNotify = true;            // end with close_notify before the TCP close
        std::function<std::string()> page;  // the whole reply, status line on
        bool holdOpen = false;              // after the page, wait for the client's end
    };
    struct Visit {
        bool handshake = false;  // the client completed the handshake
        std::string error;       // why the handshake failed
        // The request was already waiting when the handshake ended: the
        // client sent it with its Finished, not after it.
        bool requestWithFinished = false;
        std::string request;
        // The client ended TLS with its close_notify before its TCP close.
        bool clientCloseNotify = false;
        std::chrono::steady_clock::time_point accepted{};
        std::chrono::steady_clock::time_point closed{};  // TCP end of the visit
    };

    explicit TlsOrigin(Options options);
    ~TlsOrigin();
    TlsOrigin(const TlsOrigin&) = delete;
    TlsOrigin& operator=(const TlsOrigin&) = delete;

    std::uint16_t Port() const { return port_; }
    std::vector<Visit> Visits();
    // Waits until `count` visits have ended (or `limit` has passed).
    bool WaitForVisits(std::size_t count, std::chrono::milliseconds limit);

private:
    void Serve();
    void Handle(int fd);

    Options options_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Visit> visits_;
    std::thread thread_;
};

}  // namespace adjust::test
