// The TLS module (adjust-tls.so): the engine of net/tlsengine.h on OpenSSL.
// The program loads it on its first https:// fetch, so that libssl and
// libcrypto are mapped only by a run that needs them. It holds no text the
// user reads and nothing of Qt: the socket (net/tlsclientsocket) does the
// rest. Only the entry function is exported.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <new>
#include <string>
#include <string_view>

#include "net/tlsengine.h"

namespace adjust::tls {

namespace {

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

int VerifyCallback(int ok, X509_STORE_CTX* store);

// One TLS connection: OpenSSL's state over two memory buffers, `in` holding
// what the socket delivered and `out` what is to be sent. The verify callback
// keeps the first certificate that failed, for the error text.
class OpenSslEngine final : public Engine {
public:
    OpenSslEngine() = default;
    OpenSslEngine(const OpenSslEngine&) = delete;
    OpenSslEngine& operator=(const OpenSslEngine&) = delete;
    ~OpenSslEngine() override {
        SSL_free(ssl_);  // frees the buffers with it
        SSL_CTX_free(ctx_);
    }

    std::string Open(const std::string& host) override {
        ERR_clear_error();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) {
            return TakeOpenSslError();
        }
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, VerifyCallback);
        // The system's authorities, or those SSL_CERT_FILE / SSL_CERT_DIR name.
        if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
            return "trusted authorities: " + TakeOpenSslError();
        }
        // One fetch per connection: nothing to resume.
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        ssl_ = SSL_new(ctx_);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (ssl_ == nullptr || in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            return TakeOpenSslError();
        }
        // An empty input buffer means "more to come", not the end.
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl_, in, out);
        SSL_set_app_data(ssl_, this);
        bool named = false;
        if (IsIpLiteral(host)) {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
        } else {
            SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
                    SSL_set1_host(ssl_, host.c_str()) == 1;
        }
        if (!named) {
            return "'" + host + "': " + TakeOpenSslError();
        }
        SSL_set_connect_state(ssl_);
        return {};
    }

    bool Feed(std::string_view bytes) override {
        return BIO_write(SSL_get_rbio(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }

    Progress Handshake() override {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) {
            return Progress::Done;
        }
        const int error = SSL_get_error(ssl_, result);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Progress::Again
                                                                             : Progress::Failed;
    }

    HandshakeFailure WhyHandshakeFailed() override {
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK || failedError_ != X509_V_OK) {
            const int error = failedError_ != X509_V_OK ? failedError_ : static_cast<int>(verify);
            std::string subject = failedSubject_;
            if (subject.empty()) {
                X509* peer = SSL_get1_peer_certificate(ssl_);
                subject = peer != nullptr ? NameText(X509_get_subject_name(peer)) : "?";
                X509_free(peer);
            }
            ERR_clear_error();
            return {true, X509_verify_cert_error_string(error), subject};
        }
        return {false, TakeOpenSslError(), {}};
    }

    Progress Decrypt(std::string& plain) override {
        std::array<char, 16384> chunk;  // written by the read before any use
        for (;;) {
            ERR_clear_error();
            const int got = SSL_read(ssl_, chunk.data(), static_cast<int>(chunk.size()));
            if (got > 0) {
                plain.append(chunk.data(), static_cast<std::size_t>(got));
                continue;
            }
            const int error = SSL_get_error(ssl_, got);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                return Progress::Again;
            }
            return error == SSL_ERROR_ZERO_RETURN ? Progress::Closed : Progress::Failed;
        }
    }

    int Encrypt(const char* data, int count) override {
        ERR_clear_error();
        return SSL_write(ssl_, data, count);
    }

    void TakeOutgoing(std::string& out) override {
        std::array<char, 16384> chunk;  // written by the read before any use
        for (;;) {
            const int got =
                BIO_read(SSL_get_wbio(ssl_), chunk.data(), static_cast<int>(chunk.size()));
            if (got <= 0) {
                return;
            }
            out.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }

    bool CloseNotify() override {
        if (ssl_ == nullptr || SSL_is_init_finished(ssl_) != 1 ||
            (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) {
            return false;
        }
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);
        ERR_clear_error();
        return true;
    }

    std::string TakeError() override { return TakeOpenSslError(); }

    // The first certificate that failed the check, kept by VerifyCallback.
    void NoteFailedCertificate(int error, const X509* cert) {
        if (failedError_ == X509_V_OK) {
            failedError_ = error;
            failedSubject_ = cert != nullptr ? NameText(X509_get_subject_name(cert)) : "?";
        }
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string failedSubject_;
    int failedError_ = X509_V_OK;
};

int VerifyCallback(int ok, X509_STORE_CTX* store) {
    if (ok == 0) {
        auto* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* engine =
            ssl != nullptr ? static_cast<OpenSslEngine*>(SSL_get_app_data(ssl)) : nullptr;
        if (engine != nullptr) {
            engine->NoteFailedCertificate(X509_STORE_CTX_get_error(store),
                                          X509_STORE_CTX_get_current_cert(store));
        }
    }
    return ok;
}

}  // namespace

}  // namespace adjust::tls

// The module's one export (see net/tlsengine.h).
extern "C" __attribute__((visibility("default"))) adjust::tls::Engine* adjust_tls_engine_1() {
    return new (std::nothrow) adjust::tls::OpenSslEngine();
}
