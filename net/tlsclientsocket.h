// The client socket component with TLS: a TClientSocket carries the bytes, and
// for a TLS target the TLS engine of the module (net/tlsengine.h, loaded on
// the first TLS connection by net/tlsmodule) runs over them through memory
// buffers, so the non-blocking socket, its name lookup and its failures stay
// exactly those of the plain socket. Without a TLS target every call and
// event passes straight through to the plain socket, so a plain fetch behaves
// byte for byte as before, and the module is never loaded.
//
// With a TLS target:
// - SetActive(true) loads the module first, when it is not loaded yet; a
//   module that cannot be loaded ends the attempt as a connection that cannot
//   be made: OnDisconnect, then ESocketError naming the file and the reason.
// - Once the TCP connection is made, a tunnel target first sends
//   "CONNECT host:port" to the proxy and waits for its 2xx reply; then the
//   TLS handshake runs (TLS 1.2 or newer, the server name sent, the
//   certificate chain checked against the system's authorities, found as
//   every OpenSSL client finds them, so SSL_CERT_FILE and SSL_CERT_DIR apply,
//   and the certificate checked for the host name or IP address).
// - OnConnect comes only when the handshake has succeeded: Active() reads
//   true from then on, and RemoteAddress() is the address connected to (the
//   server's, or the proxy's).
// - SendBuf encrypts, ReceiveBuf hands out decrypted bytes; OnRead comes when
//   decrypted bytes are waiting.
// - The server's close_notify, or the TCP close after the data without one,
//   ends the connection as the peer's close does: OnDisconnect after all
//   decrypted data was offered to OnRead. Without close_notify the data may
//   have been cut short on the path: ReplyMayBeCut() says so.
// - Our own close of a connection that was open (after its OnDisconnect,
//   whoever ended it) sends close_notify before the TCP close.
// - A proxy's answer to CONNECT may end its lines with LF alone.
// - A 407 to CONNECT (the proxy asks for a login) raises OnDisconnect with
//   the answer's header in TunnelLoginReply() and throws nothing: the owner
//   logs in and starts again, or reports it. The next CONNECT carries what
//   SetTunnelAuthorization gave.
// - A refused CONNECT, a failed certificate check or any other TLS failure
//   before OnConnect closes everything, raises OnDisconnect (no connection
//   made: Active() false, no address) and throws ESocketError naming what
//   failed; a TLS failure after OnConnect raises the OnDisconnect of the made
//   connection first, as a failing recv does.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/clientsocket.h"
#include "net/proxylogin.h"
#include "net/tclientsocket.h"
#include "net/tlsengine.h"
#include "net/tlsmodule.h"

namespace adjust {

class TlsClientSocket final : public QObject, public ClientSocket {
    Q_OBJECT

public:
    // The module is loaded through `module` when TLS is first asked for; it
    // must outlive the socket.
    explicit TlsClientSocket(TlsModule& module, QObject* parent = nullptr);
    ~TlsClientSocket() override;

    TlsClientSocket(const TlsClientSocket&) = delete;
    TlsClientSocket& operator=(const TlsClientSocket&) = delete;

    void SetHost(const std::string& host) override { inner_.SetHost(host); }
    void SetAddress(const std::string& address) override { inner_.SetAddress(address); }
    void SetPort(int port) override { inner_.SetPort(port); }
    void SetTls(const std::optional<TlsTarget>& target) override;
    std::string Host() const override { return inner_.Host(); }
    std::string Address() const override { return inner_.Address(); }
    int Port() const override { return inner_.Port(); }

    void SetActive(bool active) override;
    bool Active() const override;

    int SendBuf(const char* data, int count) override;
    int ReceiveBuf(char* buffer, int count) override;

    std::string RemoteAddress() const override;
    void SetTunnelAuthorization(const std::string& value) override;
    std::string TunnelLoginReply() const override { return tunnelLogin_; }
    // True from OnConnect on until the server's close_notify has come.
    bool ReplyMayBeCut() const override;
    // The TLS failure, refused CONNECT or missing module that ends the
    // attempt, or the plain socket's own reason.
    std::string DisconnectReason() const override;
    Waiting WaitingFor() const override;

private:
    // Plain: no TLS (all passes through). Connecting: TCP being made.
    // Tunnel: CONNECT sent, reply awaited. Handshake: TLS being set up.
    // Open: connected as far as the owner knows. Closing: inside the owner's
    // OnDisconnect. Idle: nothing (TLS target), or abandoned.
    enum class Phase { Plain, Connecting, Tunnel, Handshake, Open, Closing, Idle };

    void InnerConnected();
    void InnerReadable();
    void InnerDisconnected();
    // The connection failed with no disconnect event: OnFailure with its
    // error.
    void InnerFailed();

    void ReadTunnelReply(std::string_view bytes);
    void StartHandshake(const std::string& early);
    void DriveHandshake();
    void Decrypt();
    void Flush();
    void OfferData();
    void PostOffer();
    void EndByPeer();

    // Closes everything without events.
    void Abandon();
    // Our end of a connection that was open: close_notify, then Abandon().
    void CloseOrderly();
    [[noreturn]] void FailBeforeOpen(const std::string& error);
    [[noreturn]] void FailAfterOpen(const std::string& error);
    bool Raise(const std::function<void()>& handler);
    // Raises OnDisconnect with `error` readable as its reason.
    void RaiseDisconnectFor(const std::string& error);
    static std::string TlsError(const std::string& detail);

    TlsModule& module_;
    TClientSocket inner_;
    std::optional<TlsTarget> tls_;
    Phase phase_ = Phase::Plain;
    std::unique_ptr<tls::Engine> session_;
    std::string tunnelReply_;
    SecretText tunnelAuthorization_;  // for the next CONNECT only
    std::string tunnelLogin_;         // the header of a 407 to CONNECT
    std::string plain_;               // decrypted, not yet handed out
    std::string outgoing_;            // encrypted, not yet taken by the socket
    bool peerClosed_ = false;         // the server's end: close_notify, or the TCP close
    bool closeNotify_ = false;        // the server's close_notify came
    std::string failure_;             // the reason of the disconnect event being raised
    bool innerHeld_ = false;          // we stopped reading the socket: plain_ is full
    bool ownerHeld_ = false;          // the owner's OnRead read nothing
    QTimer flushLater_;
    QTimer offerLater_;
    std::shared_ptr<bool> alive_;
};

}  // namespace adjust
