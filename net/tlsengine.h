// The boundary between the TLS socket (net/tlsclientsocket) and the TLS
// module that the program loads on its first https:// fetch (adjust-tls.so,
// built from net/opensslengine.cpp): one TLS client connection over memory
// buffers. The socket moves the bytes and owns every text the user sees; the
// engine holds OpenSSL, so that only the module links it and a start that
// fetches nothing over TLS never maps it.
//
// Both sides are built from this header in one build. The module exports one
// C function, kEntryName, whose name carries the version of this interface:
// a change of it renames the entry, so that a module of another build is
// refused by name instead of being called wrongly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace adjust::tls {

inline constexpr const char* kEntryName = "adjust_tls_engine_1";

// How far one call brought the connection.
enum class Progress {
    Done,    // the handshake is made
    Again,   // more bytes from the server are needed (what is waiting to be sent first)
    Closed,  // the server's close_notify came: its orderly end
    Failed,  // it failed; TakeError() says why
};

// Why a handshake failed: a certificate that did not pass the check (its
// reason and subject), or OpenSSL's reason (empty when it gave none).
struct HandshakeFailure {
    bool certificate = false;
    std::string reason;
    std::string subject;
};

class Engine {
public:
    virtual ~Engine() = default;

    // Sets up a client for `host`: TLS 1.2 or newer, the server name sent
    // (unless `host` is an IP address), the certificate checked against the
    // system's authorities (SSL_CERT_FILE and SSL_CERT_DIR apply, as for
    // every OpenSSL client) and against `host`. No session is kept or
    // resumed. Returns the empty text, or why it could not be set up.
    virtual std::string Open(const std::string& host) = 0;

    // Takes bytes the socket delivered; false when they could not be taken.
    virtual bool Feed(std::string_view bytes) = 0;
    // Drives the handshake as far as the bytes fed allow: Done, Again or Failed.
    virtual Progress Handshake() = 0;
    // Read right after Handshake() said Failed.
    virtual HandshakeFailure WhyHandshakeFailed() = 0;
    // Appends all the data the bytes fed decrypt to: Again, Closed or Failed.
    virtual Progress Decrypt(std::string& plain) = 0;
    // Encrypts `count` bytes of `data`; the count taken, or 0 or less when it failed.
    virtual int Encrypt(const char* data, int count) = 0;
    // Appends the bytes waiting to be sent (records, alerts) to `out`.
    virtual void TakeOutgoing(std::string& out) = 0;
    // Queues close_notify when the handshake was made, at most once: true
    // when it did, false when it did nothing.
    virtual bool CloseNotify() = 0;
    // OpenSSL's first reason for the last failure (empty when it gave none).
    virtual std::string TakeError() = 0;
};

// The module's entry: a new engine, or nullptr when none could be made.
using EntryFunction = Engine* (*)();

}  // namespace adjust::tls
