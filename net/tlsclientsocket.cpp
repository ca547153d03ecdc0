// The TLS socket's life and data path: its phases, the bytes decrypted and
// offered to the owner, what is sent, and the ends of a connection. Its
// start (CONNECT and the handshake) is net/tlshandshake.cpp.
#include "net/tlsclientsocket.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include "net/tunnel.h"
#include "platform/errorreport.h"
#include "platform/exception.h"

namespace adjust {

namespace {

// Decrypted bytes kept for the owner before the socket is left unread.
constexpr std::size_t kPlainLimit = std::size_t{64} * 1024;
constexpr int kFlushRetryMs = 5;

}  // namespace

std::string TlsClientSocket::TlsError(const std::string& detail) {
    return "TLS 接続に失敗しました: " + detail;
}

TlsClientSocket::TlsClientSocket(TlsModule& module, QObject* parent)
    : QObject(parent), module_(module), alive_(std::make_shared<bool>(true)) {
    inner_.OnConnect = [this] { InnerConnected(); };
    inner_.OnRead = [this] { InnerReadable(); };
    inner_.OnDisconnect = [this] { InnerDisconnected(); };
    inner_.OnFailure = [this] { InnerFailed(); };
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
    inner_.OnFailure = nullptr;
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

bool TlsClientSocket::ReplyMayBeCut() const {
    return phase_ != Phase::Plain && Active() && !closeNotify_;
}

std::string TlsClientSocket::DisconnectReason() const {
    return failure_.empty() ? inner_.DisconnectReason() : failure_;
}

ClientSocket::Waiting TlsClientSocket::WaitingFor() const {
    switch (phase_) {
        case Phase::Plain:
        case Phase::Connecting:
            return inner_.WaitingFor();
        case Phase::Tunnel:
            return Waiting::Tunnel;
        case Phase::Handshake:
            return Waiting::Handshake;
        default:
            return Waiting::Nothing;
    }
}

void TlsClientSocket::RaiseDisconnectFor(const std::string& error) {
    RaiseWithReason(alive_, failure_, error, [this] { Raise(OnDisconnect); });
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
    tunnelLogin_.clear();
    if (tls_) {
        // Before any connection is made: without the module there is no
        // TLS, and nothing is sent.
        try {
            module_.Load();
        } catch (const ESocketError& error) {
            FailBeforeOpen(error.what());
        }
    }
    phase_ = tls_ ? Phase::Connecting : Phase::Plain;
    inner_.SetActive(true);
}

void TlsClientSocket::SetTunnelAuthorization(const std::string& value) {
    tunnelAuthorization_ = SecretText(value);
}

void TlsClientSocket::Abandon() {
    phase_ = Phase::Idle;  // the socket's disconnect event, if any, is ignored
    flushLater_.stop();
    offerLater_.stop();
    inner_.SetActive(false);
    session_.reset();
    tunnelReply_.clear();
    plain_.clear();
    WipeString(outgoing_);  // it may hold a CONNECT with a login
    peerClosed_ = false;
    closeNotify_ = false;
    innerHeld_ = false;
    ownerHeld_ = false;
    phase_ = Phase::Idle;
}

void TlsClientSocket::InnerFailed() {
    // The connection's own failure is ours (DisconnectReason gives the
    // connection's); the socket stays as it was, as it does for a fetch
    // that does not listen for this.
    Raise(OnFailure);
}

bool TlsClientSocket::Raise(const std::function<void()>& handler) {
    return RaiseSocketEvent(alive_, handler);
}

void TlsClientSocket::FailAfterOpen(const std::string& error) {
    phase_ = Phase::Closing;
    const auto alive = alive_;
    try {
        RaiseDisconnectFor(error);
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
    std::array<char, 16384> chunk;  // written by the read before any use
    const int count = inner_.ReceiveBuf(chunk.data(), static_cast<int>(chunk.size()));
    if (count <= 0) {
        return;  // the close comes as the socket's disconnect event
    }
    const std::string_view bytes(chunk.data(), static_cast<std::size_t>(count));
    if (phase_ == Phase::Tunnel) {
        ReadTunnelReply(bytes);
        return;
    }
    if (!session_->Feed(bytes)) {
        if (phase_ == Phase::Open) {
            FailAfterOpen(TlsError(session_->TakeError()));
        }
        FailBeforeOpen(TlsError(session_->TakeError()));
    }
    if (phase_ == Phase::Handshake) {
        DriveHandshake();
        return;
    }
    Decrypt();
    OfferData();
}

void TlsClientSocket::Decrypt() {
    if (peerClosed_) {
        return;
    }
    switch (session_->Decrypt(plain_)) {
        case tls::Progress::Again:
            Flush();
            return;
        case tls::Progress::Closed:
            peerClosed_ = true;  // close_notify: the server's orderly end
            closeNotify_ = true;
            return;
        default:
            FailAfterOpen(TlsError(session_->TakeError()));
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
    // can say it (never after a TLS failure, which drops the session), and
    // once. It goes out as far as the socket takes it now; the server's
    // answer is not awaited.
    if (session_ != nullptr && session_->CloseNotify()) {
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
            // was authenticated as it came. Without close_notify someone on
            // the path may have ended it early; the reader is told so.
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
        session_->TakeOutgoing(outgoing_);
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
    const int written = session_->Encrypt(data, count);
    if (written <= 0) {
        FailAfterOpen(TlsError(session_->TakeError()));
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
