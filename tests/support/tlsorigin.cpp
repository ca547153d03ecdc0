/*
 * Runs a one-thread TLS server on loopback that records how each client behaved. The constructor
 * builds the TLS context, the listening socket and a wake pipe, then starts the thread; Serve
 * accepts a connection, Handle carries it through handshake, request, reply and close, and only
 * then appends the finished record to the list shared under the mutex. Visits and WaitForVisits
 * read that list from the test's thread. The destructor writes to the wake pipe, which ends the
 * waits in Readable, and joins the thread before releasing what it uses.
 */
#include "support/tlsorigin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace adjust::test {

namespace {

std::string SslError() {
    std::array<char, 256> text{};
    ERR_error_string_n(ERR_get_error(), text.data(), text.size());
    ERR_clear_error();
    return text.data();
}

// Waits for `fd` to become readable or the wake pipe to fire; false for the
// latter or after `ms`.
bool Readable(int fd, int wake, int ms) {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
    for (;;) {
        const int ready = poll(fds.data(), fds.size(), ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The wake byte is polled but never read, so once written it makes this and every later
        // call return false, which unwinds Handle's waits and then Serve's loop.
        return ready > 0 && (fds[1].revents & POLLIN) == 0;
    }
}

}  // namespace

namespace {

// The certificates' folder, removed when the process ends.
struct CertificateFolder {
    std::string path;
    ~CertificateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& TestCertificates() {
    // If the lambda throws, no CertificateFolder exists to remove the directory, so the log named
    // in the error stays on disk; the next call tries again.
    static const CertificateFolder folder{[] {
        std::string pattern = "/tmp/adjust-certs-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        const std::string command =
            std::string("sh '") + ADJUST_TEST_CERT_SCRIPT + "' '" + pattern + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("making the test certificates failed; see " + pattern +
                                     "/make-test-certs.log");
        }
        // Readable by the unprivileged user the program runs as.
        (void)std::system(("chmod -R a+rX '" + pattern + "'").c_str());
        return pattern;
    }()};
    return folder.path;
}

TlsOrigin::TlsOrigin(Options options) : TlsOrigin(std::move(options), nullptr) {}

TlsOrigin::TlsOrigin(Options options, Pieces pieces)
    : options_(std::move(options)), pieces_(std::move(pieces)) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, options_.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("TLS origin: " + SslError());
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Every handshake in full, as a first visit makes it.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // The option stops TLS 1.2 tickets; TLS 1.3 sends its tickets after the handshake, and the
    // zero count below stops those.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    ctx_ = ctx;

    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // Port 0 lets the kernel choose, and getsockname reads the choice back into `at`. The pipe
    // comes last, so a failure anywhere in this chain leaves no pipe to close.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        listen(listen_, 8) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        SSL_CTX_free(ctx);
        if (listen_ >= 0) {
            close(listen_);
        }
        throw std::runtime_error("TLS origin: cannot listen on loopback");
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

TlsOrigin::~TlsOrigin() {
    const char stop = 1;
    (void)write(wake_[1], &stop, 1);
    // Joining comes first because the thread still uses the descriptors and the context released
    // below.
    thread_.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<TlsOrigin::Visit> TlsOrigin::Visits() {
    const std::lock_guard lock(mutex_);
    return visits_;
}

bool TlsOrigin::WaitForVisits(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so visits that ended earlier count and a `count` of
    // 0 returns true at once.
    return changed_.wait_for(lock, limit, [&] {
        std::size_t ended = 0;
        for (const Visit& v : visits_) {
            ended += v.closed != std::chrono::steady_clock::time_point{} ? 1 : 0;
        }
        return ended >= count;
    });
}

void TlsOrigin::Serve() {
    while (Readable(listen_, wake_[0], -1)) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Handle(fd);
            close(fd);
        }
    }
}

void TlsOrigin::Handle(int fd) {
    // The close_notify after the reply goes out at once: with Nagle's
    // algorithm it would wait for the client's delayed ACK, some 40 ms.
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Visit visit;
    visit.accepted = std::chrono::steady_clock::now();
    // A blocking socket with a bound on every wait: a client that stalls
    // cannot hold the server for longer.
    const timeval bound{10, 0};
    // The handshake and the request read do not watch the wake pipe, so with a stalled client
    // these limits are what let the destructor's join return.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        visit.handshake = true;
        int queued = 0;
        // Must come before the first SSL_read: early bytes are either already inside OpenSSL or
        // still queued in the kernel, and reading would consume them.
        visit.requestWithFinished =
            SSL_has_pending(ssl) == 1 || (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0);
        std::array<char, 4096> chunk{};
        // Searches the whole text because the empty line may be split across two reads. The size
        // is checked before each read, so 65535 bytes can still grow to 69631.
        while (visit.request.find("\r\n\r\n") == std::string::npos &&
               visit.request.size() < 65536) {
            const int n = SSL_read(ssl, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) {
                break;
            }
            visit.request.append(chunk.data(), static_cast<std::size_t>(n));
        }
        if (visit.request.find("\r\n\r\n") != std::string::npos) {
            const std::vector<std::string> pieces =
                pieces_ ? pieces_() : std::vector<std::string>{options_.page()};
            for (const std::string& piece : pieces) {
                (void)SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
            }
            if (options_.closeNotify && !options_.holdOpen) {
                (void)SSL_shutdown(ssl);
            }
        }
    } else {
        visit.error = SslError();
    }
    // SSL_get_error also looks at this thread's error queue, so a leftover entry would spoil the
    // close_notify verdict below.
    ERR_clear_error();
    if (!options_.holdOpen) {
        // Closes only the sending direction, so the client's own close_notify can still be read.
        shutdown(fd, SHUT_WR);
    }
    // Until the client's close (or the bound): its close_notify reads as the
    // end of its TLS data, a bare TCP close as an error.
    std::array<char, 4096> drain{};
    while (visit.handshake && Readable(fd, wake_[0], 10000)) {
        const int n = SSL_read(ssl, drain.data(), static_cast<int>(drain.size()));
        if (n <= 0) {
            visit.clientCloseNotify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
            break;
        }
    }
    ERR_clear_error();
    // Reads raw bytes until the client's TCP end, so `closed` marks that moment unless the wait
    // runs out or the server is stopped.
    while (Readable(fd, wake_[0], 10000) && recv(fd, drain.data(), drain.size(), 0) > 0) {
    }
    SSL_free(ssl);
    visit.closed = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(mutex_);
        visits_.push_back(visit);
    }
    changed_.notify_all();
}

}  // namespace adjust::test
