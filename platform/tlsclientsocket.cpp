#include "platform/tlsclientsocket.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include "platform/errorreport.h"
#include "platform/exception.h"

namespace adjust {

namespace {

// Decrypted bytes kept for the owner before the socket is left unread.
constexpr std::size_t kPlainLimit = std::size_t{64} * 1024;
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kTunnelReplyLimit = std::size_t{16} * 1024;
constexpr int kFlushRetryMs = 5;

std::string NameText(const X509_NAME* name) {
    if (name == nullptr) {
        return "?";
    }
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        return "?";
    }
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text = length > 0 ? std::string(data, static_cast<std::size_t>(length)) : "?";
    BIO_free(bio);
    return text;
}

// The first error on OpenSSL's queue of this thread, which is then emptied.
std::string TakeOpenSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return {};
    }
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return text.data();
}

bool IsIpLiteral(const std::string& host) {
    std::array<unsigned char, 16> raw{};
    return inet_pton(AF_INET, host.c_str(), raw.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), raw.data()) == 1;
}

std::string HostPort(const TlsTarget& target) {
    const std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    return host + ":" + std::to_string(target.port);
}

std::string TlsError(const std::string& detail) {
    return "TLS 接続に失敗しました: " + detail;
}

int VerifyCallback(int ok, X509_STORE_CTX* store);

// Where the proxy's answer to CONNECT ends (one past the empty line that
// closes its header), or npos while it has not all come. Lines end with LF,
// with or without a CR before it: HTTP lets a recipient take LF alone.
std::size_t TunnelReplyEnd(std::string_view reply) {
    for (std::size_t pos = 0; pos < reply.size();) {
        const std::size_t lf = reply.find('\n', pos);
        if (lf == std::string_view::npos) {
            return std::string_view::npos;
        }
        const std::size_t textEnd = lf > pos && reply[lf - 1] == '\r' ? lf - 1 : lf;
        if (textEnd == pos) {
            return lf + 1;
        }
        pos = lf + 1;
    }
    return std::string_view::npos;
}

}  // namespace

// One TLS connection: OpenSSL's state over two memory buffers, `in` holding
// what the socket delivered and `out` what is to be sent. The verify callback
// keeps the first certificate that failed, for the error text.
struct TlsSession {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string failedSubject;
    int failedError = X509_V_OK;

    TlsSession() = default;
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;
    ~TlsSession() {
        SSL_free(ssl);  // frees the buffers with it
        SSL_CTX_free(ctx);
    }

    // Throws the reason when OpenSSL cannot be set up.
    void Open(const std::string& host) {
        ERR_clear_error();
        ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) {
            throw ESocketError(TlsError(TakeOpenSslError()));
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
        // The system's authorities, or those SSL_CERT_FILE / SSL_CERT_DIR name.
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            throw ESocketError(TlsError("trusted authorities: " + TakeOpenSslError()));
        }
        // One fetch per connection: nothing to resume.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (ssl == nullptr || in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            throw ESocketError(TlsError(TakeOpenSslError()));
        }
        // An empty input buffer means "more to come", not the end.
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_app_data(ssl, this);
        bool named = false;
        if (IsIpLiteral(host)) {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                    SSL_set1_host(ssl, host.c_str()) == 1;
        }
        if (!named) {
            throw ESocketError(TlsError("'" + host + "': " + TakeOpenSslError()));
        }
        SSL_set_connect_state(ssl);
    }

    BIO* In() const { return SSL_get_rbio(ssl); }
    BIO* Out() const { return SSL_get_wbio(ssl); }

    // Why the handshake failed: the certificate's subject and the reason
    // when the check failed, else OpenSSL's reason.
    std::string HandshakeFailure(const std::string& host) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK || failedError != X509_V_OK) {
            const int error = failedError != X509_V_OK ? failedError : static_cast<int>(verify);
            std::string subject = failedSubject;
            if (subject.empty()) {
                X509* peer = SSL_get1_peer_certificate(ssl);
                subject = peer != nullptr ? NameText(X509_get_subject_name(peer)) : "?";
                X509_free(peer);
            }
            ERR_clear_error();
            return "証明書を確認できませんでした (" + host +
                   "): " + X509_verify_cert_error_string(error) + " [ " + subject + " ]";
        }
        const std::string reason = TakeOpenSslError();
        return TlsError(reason.empty() ? "handshake failed" : reason);
    }
};

namespace {

int VerifyCallback(int ok, X509_STORE_CTX* store) {
    if (ok == 0) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* session = ssl != nullptr ? static_cast<TlsSession*>(SSL_get_app_data(ssl)) : nullptr;
        if (session != nullptr && session->failedError == X509_V_OK) {
            session->failedError = X509_STORE_CTX_get_error(store);
            const X509* cert = X509_STORE_CTX_get_current_cert(store);
            session->failedSubject = cert != nullptr ? NameText(X509_get_subject_name(cert)) : "?";
        }
    }
    return ok;
}

}  // namespace

TlsClientSocket::TlsClientSocket(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {
    inner_.OnConnect = [this] { InnerConnected(); };
    inner_.OnRead = [this] { InnerReadable(); };
    inner_.OnDisconnect = [this] { InnerDisconnected(); };
    flushLater_.setSingleShot(true);
    flushLater_.setInterval(kFlushRetryMs);
    connect(&flushLater_, &QTimer::timeout, this, [this] { GuardEvent([this] { Flush(); }); });
    // Decrypted data left after an OnRead is offered again on the next turn
    // of the loop.
    offerLater_.setSingleShot(true);
    offerLater_.setInterval(0);
    connect(&offerLater_, &QTimer::timeout, this, [this] { GuardEvent([this] { OfferData(); }); });
}

TlsClientSocket::~TlsClientSocket() {
    *alive_ = false;
    inner_.OnConnect = nullptr;
    inner_.OnRead = nullptr;
    inner_.OnDisconnect = nullptr;
}

void TlsClientSocket::SetTls(const std::optional<TlsTarget>& target) {
    if (Active()) {
        if (target != tls_) {
            throw ESocketError(kSocketBusyText);
        }
        return;
    }
    tls_ = target;
}

bool TlsClientSocket::Active() const {
    if (phase_ == Phase::Plain) {
        return inner_.Active();
    }
    return (phase_ == Phase::Open || phase_ == Phase::Closing) && inner_.Active();
}

std::string TlsClientSocket::RemoteAddress() const {
    return Active() ? inner_.RemoteAddress() : std::string();
}

void TlsClientSocket::SetActive(bool active) {
    if (!active) {
        switch (phase_) {
            case Phase::Plain:
                inner_.SetActive(false);  // its events are ours
                return;
            case Phase::Open:
                if (inner_.Active()) {
                    EndByPeer();  // OnDisconnect inside this call, then the close
                    return;
                }
                Abandon();
                return;
            case Phase::Closing:
                // The owner's close inside our OnDisconnect: at once.
                CloseOrderly();
                return;
            default:
                // Being made: close without events.
                Abandon();
                return;
        }
    }
    if (Active()) {
        return;
    }
    Abandon();
    phase_ = tls_ ? Phase::Connecting : Phase::Plain;
    inner_.SetActive(true);
}

void TlsClientSocket::Abandon() {
    phase_ = Phase::Idle;  // the socket's disconnect event, if any, is ignored
    flushLater_.stop();
    offerLater_.stop();
    inner_.SetActive(false);
    session_.reset();
    tunnelReply_.clear();
    plain_.clear();
    outgoing_.clear();
    peerClosed_ = false;
    innerHeld_ = false;
    ownerHeld_ = false;
    phase_ = Phase::Idle;
}

bool TlsClientSocket::Raise(const std::function<void()>& handler) {
    return RaiseSocketEvent(alive_, handler);
}

void TlsClientSocket::FailBeforeOpen(const std::string& error) {
    Abandon();
    Raise(OnDisconnect);
    throw ESocketError(error);
}

void TlsClientSocket::FailAfterOpen(const std::string& error) {
    phase_ = Phase::Closing;
    const auto alive = alive_;
    try {
        Raise(OnDisconnect);
    } catch (...) {
        if (*alive) {
            Abandon();
        }
        throw;
    }
    if (*alive) {
        Abandon();
    }
    throw ESocketError(error);
}

void TlsClientSocket::InnerConnected() {
    if (phase_ == Phase::Plain) {
        Raise(OnConnect);
        return;
    }
    if (phase_ != Phase::Connecting || !tls_) {
        return;
    }
    if (tls_->tunnel) {
        phase_ = Phase::Tunnel;
        const std::string target = HostPort(*tls_);
        outgoing_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        Flush();
        return;
    }
    StartHandshake({});
}

void TlsClientSocket::InnerReadable() {
    if (phase_ == Phase::Plain) {
        Raise(OnRead);
        return;
    }
    if (phase_ != Phase::Tunnel && phase_ != Phase::Handshake && phase_ != Phase::Open) {
        // Read and drop, so the socket goes on to report the close.
        std::array<char, 4096> drop{};
        (void)inner_.ReceiveBuf(drop.data(), static_cast<int>(drop.size()));
        return;
    }
    if (plain_.size() >= kPlainLimit) {
        innerHeld_ = true;  // the socket suspends its watch until we read again
        return;
    }
    std::array<char, 16384> chunk{};
    const int count = inner_.ReceiveBuf(chunk.data(), static_cast<int>(chunk.size()));
    if (count <= 0) {
        return;  // the close comes as the socket's disconnect event
    }
    const std::string_view bytes(chunk.data(), static_cast<std::size_t>(count));
    if (phase_ == Phase::Tunnel) {
        tunnelReply_.append(bytes);
        const std::size_t end = TunnelReplyEnd(tunnelReply_);
        if (end == std::string::npos) {
            if (tunnelReply_.size() > kTunnelReplyLimit) {
                FailBeforeOpen("プロキシの CONNECT への応答が長すぎます");
            }
            return;
        }
        std::string status = tunnelReply_.substr(0, tunnelReply_.find('\n'));
        if (status.ends_with('\r')) {
            status.pop_back();
        }
        // "HTTP/1.x 2xx ...": the tunnel is open.
        const bool open = status.size() >= 12 && status.compare(0, 5, "HTTP/") == 0 &&
                          status.find(' ') != std::string::npos &&
                          status[status.find(' ') + 1] == '2';
        if (!open) {
            FailBeforeOpen("プロキシが CONNECT " + HostPort(*tls_) + " を断りました: " + status);
        }
        const std::string early = tunnelReply_.substr(end);
        tunnelReply_.clear();
        StartHandshake(early);
        return;
    }
    if (BIO_write(session_->In(), bytes.data(), static_cast<int>(bytes.size())) !=
        static_cast<int>(bytes.size())) {
        if (phase_ == Phase::Open) {
            FailAfterOpen(TlsError(TakeOpenSslError()));
        }
        FailBeforeOpen(TlsError(TakeOpenSslError()));
    }
    if (phase_ == Phase::Handshake) {
        DriveHandshake();
        return;
    }
    Decrypt();
    OfferData();
}

void TlsClientSocket::StartHandshake(const std::string& early) {
    auto session = std::make_unique<TlsSession>();
    try {
        session->Open(tls_->host);
    } catch (const ESocketError& error) {
        FailBeforeOpen(error.what());
    }
    session_ = std::move(session);
    phase_ = Phase::Handshake;
    if (!early.empty()) {
        BIO_write(session_->In(), early.data(), static_cast<int>(early.size()));
    }
    DriveHandshake();
}

void TlsClientSocket::DriveHandshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(session_->ssl);
    if (result == 1) {
        // The handshake's last flight (the client's Finished) stays queued
        // until the owner's OnConnect has written its request, and both go
        // to the socket in one send. Sent alone, the Finished leaves the
        // request waiting in the kernel (Nagle's algorithm) until the server
        // acknowledges it, which a delayed ACK puts off by some 40 ms.
        phase_ = Phase::Open;
        const auto alive = alive_;
        try {
            if (!Raise(OnConnect)) {
                return;
            }
        } catch (...) {
            if (*alive && phase_ == Phase::Open) {
                Flush();
            }
            throw;
        }
        if (phase_ != Phase::Open) {
            return;
        }
        Flush();
        // Application data may have come with the handshake's last flight.
        Decrypt();
        OfferData();
        return;
    }
    const int error = SSL_get_error(session_->ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        Flush();
        return;
    }
    // Send the alert that tells the server why, then give up.
    Flush();
    FailBeforeOpen(session_->HandshakeFailure(tls_->host));
}

void TlsClientSocket::Decrypt() {
    std::array<char, 16384> chunk{};
    while (!peerClosed_) {
        ERR_clear_error();
        const int got = SSL_read(session_->ssl, chunk.data(), static_cast<int>(chunk.size()));
        if (got > 0) {
            plain_.append(chunk.data(), static_cast<std::size_t>(got));
            continue;
        }
        const int error = SSL_get_error(session_->ssl, got);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            Flush();
            return;
        }
        if (error == SSL_ERROR_ZERO_RETURN) {
            peerClosed_ = true;  // close_notify: the server's orderly end
            return;
        }
        FailAfterOpen(TlsError(TakeOpenSslError()));
    }
}

void TlsClientSocket::OfferData() {
    // Offered while the owner reads; its close after everything was offered.
    while (phase_ == Phase::Open && !plain_.empty() && !ownerHeld_) {
        const std::size_t before = plain_.size();
        ownerHeld_ = true;  // cleared by ReceiveBuf
        if (!Raise(OnRead)) {
            return;
        }
        if (plain_.size() == before) {
            ownerHeld_ = true;
            break;
        }
        if (!peerClosed_) {
            // Further data waits for the next turn of the loop, as the plain
            // socket's level-triggered watch offers it.
            if (!plain_.empty()) {
                PostOffer();
            }
            return;
        }
    }
    if (phase_ == Phase::Open && peerClosed_ && (plain_.empty() || ownerHeld_)) {
        EndByPeer();
    }
}

void TlsClientSocket::PostOffer() {
    if (!offerLater_.isActive()) {
        offerLater_.start();
    }
}

void TlsClientSocket::EndByPeer() {
    phase_ = Phase::Closing;
    const auto alive = alive_;
    try {
        Raise(OnDisconnect);
    } catch (...) {
        if (*alive && phase_ == Phase::Closing) {
            CloseOrderly();
        }
        throw;
    }
    if (*alive && phase_ == Phase::Closing) {
        CloseOrderly();
    }
}

void TlsClientSocket::CloseOrderly() {
    // close_notify tells the server that the conversation ended here, not
    // that the connection was cut. Only a session that is set up and sound
    // can say it (never after a TLS failure), and once. It goes out as far
    // as the socket takes it now; the server's answer is not awaited.
    if (session_ != nullptr && SSL_is_init_finished(session_->ssl) == 1 &&
        (SSL_get_shutdown(session_->ssl) & SSL_SENT_SHUTDOWN) == 0) {
        ERR_clear_error();
        (void)SSL_shutdown(session_->ssl);
        ERR_clear_error();
        try {
            Flush();
        } catch (const ESocketError&) {
            // The connection is gone already: there is no one left to tell,
            // and the fetch has ended either way.
        }
    }
    Abandon();
}

void TlsClientSocket::InnerDisconnected() {
    switch (phase_) {
        case Phase::Plain:
        case Phase::Connecting:
            // No connection was made (or a plain one ends): the socket's own
            // event is ours.
            if (phase_ == Phase::Connecting) {
                phase_ = Phase::Idle;
            }
            Raise(OnDisconnect);
            return;
        case Phase::Tunnel:
            FailBeforeOpen("プロキシが CONNECT " + HostPort(*tls_) + " に答えずに切断しました");
        case Phase::Handshake:
            FailBeforeOpen(TlsError("the server closed the connection during the handshake"));
        case Phase::Open:
            // The server's close, with or without its close_notify: all data
            // was authenticated as it came, and the page's end is the close.
            Decrypt();
            peerClosed_ = true;
            ownerHeld_ = false;
            OfferData();
            return;
        case Phase::Closing:
        case Phase::Idle:
            return;
    }
}

void TlsClientSocket::Flush() {
    if (session_ != nullptr) {
        std::array<char, 16384> chunk{};
        for (;;) {
            const int got = BIO_read(session_->Out(), chunk.data(), static_cast<int>(chunk.size()));
            if (got <= 0) {
                break;
            }
            outgoing_.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }
    while (!outgoing_.empty()) {
        const int size = static_cast<int>(std::min<std::size_t>(outgoing_.size(), INT_MAX));
        const int sent = inner_.SendBuf(outgoing_.data(), size);
        if (sent <= 0) {
            break;
        }
        outgoing_.erase(0, static_cast<std::size_t>(sent));
    }
    // The socket has no event for room to send: try again shortly.
    if (!outgoing_.empty() && inner_.Active()) {
        flushLater_.start();
    }
}

int TlsClientSocket::SendBuf(const char* data, int count) {
    if (phase_ == Phase::Plain) {
        return inner_.SendBuf(data, count);
    }
    if (!Active()) {
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    ERR_clear_error();
    const int written = SSL_write(session_->ssl, data, count);
    if (written <= 0) {
        FailAfterOpen(TlsError(TakeOpenSslError()));
    }
    Flush();
    return written;
}

int TlsClientSocket::ReceiveBuf(char* buffer, int count) {
    if (phase_ == Phase::Plain) {
        return inner_.ReceiveBuf(buffer, count);
    }
    if (!Active()) {
        return -1;
    }
    ownerHeld_ = false;
    if (innerHeld_ && plain_.size() < kPlainLimit) {
        innerHeld_ = false;
        (void)inner_.ReceiveBuf(nullptr, 0);  // resumes the socket's watch
    }
    if (count <= 0) {
        return 0;
    }
    if (plain_.empty()) {
        return peerClosed_ ? 0 : -1;
    }
    const std::size_t taken = std::min(plain_.size(), static_cast<std::size_t>(count));
    std::memcpy(buffer, plain_.data(), taken);
    plain_.erase(0, taken);
    if (!plain_.empty() && phase_ == Phase::Open) {
        PostOffer();
    }
    return static_cast<int>(taken);
}

}  // namespace adjust
