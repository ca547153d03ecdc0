// The TLS socket's start: once the TCP connection is made, the CONNECT step
// through a proxy (net/tunnel.h), then the handshake, which ends in the
// owner's OnConnect or in a failure that closes everything first.
#include <string>
#include <string_view>

#include "net/proxyreply.h"
#include "net/tlsclientsocket.h"
#include "net/tunnel.h"
#include "platform/exception.h"

namespace adjust {

void TlsClientSocket::FailBeforeOpen(const std::string& error) {
    Abandon();
    RaiseDisconnectFor(error);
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
        outgoing_ = ConnectRequest(*tls_, tunnelAuthorization_.Text());
        tunnelAuthorization_.Wipe();
        Flush();
        return;
    }
    StartHandshake({});
}

void TlsClientSocket::ReadTunnelReply(std::string_view bytes) {
    tunnelReply_.append(bytes);
    const std::size_t end = TunnelReplyEnd(tunnelReply_);
    if (end == std::string::npos) {
        if (tunnelReply_.size() > kTunnelReplyLimit) {
            FailBeforeOpen("プロキシの CONNECT への応答が長すぎます");
        }
        return;
    }
    const std::string status = TunnelStatusLine(tunnelReply_);
    if (ProxysOwnReply(status) == ProxysOwn::LoginRequired) {
        // The owner logs in and starts again, or reports this reason.
        std::string header = tunnelReply_.substr(0, end);
        Abandon();
        tunnelLogin_ = std::move(header);
        RaiseDisconnectFor("プロキシがログインを求めているので CONNECT " + HostPort(*tls_) +
                           " を断りました: " + status);
        return;
    }
    if (!TunnelOpens(status)) {
        FailBeforeOpen("プロキシが CONNECT " + HostPort(*tls_) + " を断りました: " + status);
    }
    const std::string early = tunnelReply_.substr(end);
    tunnelReply_.clear();
    StartHandshake(early);
}

void TlsClientSocket::StartHandshake(const std::string& early) {
    std::unique_ptr<tls::Engine> session;
    try {
        session = module_.NewEngine();
    } catch (const ESocketError& error) {
        FailBeforeOpen(error.what());
    }
    if (session == nullptr) {
        FailBeforeOpen(TlsError("out of memory"));
    }
    if (const std::string problem = session->Open(tls_->host); !problem.empty()) {
        FailBeforeOpen(TlsError(problem));
    }
    session_ = std::move(session);
    phase_ = Phase::Handshake;
    if (!early.empty()) {
        (void)session_->Feed(early);
    }
    DriveHandshake();
}

void TlsClientSocket::DriveHandshake() {
    const tls::Progress progress = session_->Handshake();
    if (progress == tls::Progress::Done) {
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
    if (progress == tls::Progress::Again) {
        Flush();
        return;
    }
    // Send the alert that tells the server why, then give up.
    Flush();
    const tls::HandshakeFailure failure = session_->WhyHandshakeFailed();
    if (failure.certificate) {
        FailBeforeOpen("証明書を確認できませんでした (" + tls_->host + "): " + failure.reason +
                       " [ " + failure.subject + " ]");
    }
    FailBeforeOpen(TlsError(failure.reason.empty() ? "handshake failed" : failure.reason));
}

}  // namespace adjust
