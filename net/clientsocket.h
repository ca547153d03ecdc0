// The client socket component the time request talks to. The Qt implementation
// (TClientSocket) delivers its events through the Qt event loop; tests use a
// fake. All calls and events happen on the window's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/exception.h"

namespace adjust {

// Where a connection carries TLS: the server's name (checked against its
// certificate) and port. With `tunnel` the connection made goes to an HTTP
// proxy, which is first asked to CONNECT host:port.
struct TlsTarget {
    std::string host;
    int port = 443;
    bool tunnel = false;
    bool operator==(const TlsTarget&) const = default;
};

// The socket component's own errors, whichever socket raises them.
inline constexpr const char* kSocketBusyText = "使用中のソケットは値を変更できません";
inline constexpr const char* kNoAddressText = "アドレスが指定されていません";

class ClientSocket {
public:
    virtual ~ClientSocket() = default;

    // Target. Each setter stores its value. While Active() is true, a value
    // equal to the current one (texts compared ignoring ASCII case) is accepted
    // silently and a different one throws ESocketError kSocketBusyText
    // ("使用中のソケットは値を変更できません"), changing nothing.
    virtual void SetHost(const std::string& host) = 0;
    virtual void SetAddress(const std::string& address) = 0;
    virtual void SetPort(int port) = 0;  // only its low 16 bits are used
    // TLS over the connection (nothing: plain TCP, as by default). Refused
    // like the other setters while Active(); a socket without TLS throws
    // ESocketError when asked for it.
    virtual void SetTls(const std::optional<TlsTarget>& target) {
        if (target) {
            throw ESocketError("TLS は使えません");
        }
    }
    virtual std::string Host() const = 0;
    virtual std::string Address() const = 0;
    virtual int Port() const = 0;

    // true: returns at once and starts the connection (a non-empty Host is
    // resolved without blocking and its addresses tried in the order found,
    // each failed connection attempt going on to the next, the failure
    // reported only when all have failed, as the last one's; else Address is
    // used as it stands; both empty raises the disconnect event and throws
    // ESocketError "アドレスが指定されていません").
    // Setting true while a name is being resolved or a connection being made
    // abandons that attempt silently and starts anew; while Active() is true
    // it does nothing.
    // false: on a connected socket, raises OnDisconnect inside the call (the
    // peer address still readable) and then closes the connection; otherwise
    // abandons any attempt in progress without events.
    virtual void SetActive(bool active) = 0;

    // True only from the connect event to the end of the disconnect event.
    // Inside OnDisconnect the connection still exists (Active() true, the peer
    // address readable); SetActive(false) there closes it at once without a
    // second OnDisconnect, so a handler nested in that event is harmless.
    virtual bool Active() const = 0;

    // One attempt to send; returns the number of bytes taken (0..count), or -1
    // when nothing can be taken now (the send buffer is full) or no connection
    // is made. Nothing is queued or retried. A failing connection raises
    // OnDisconnect and then throws ESocketError (the 'send' API error).
    virtual int SendBuf(const char* data, int count) = 0;

    // Returns the number of bytes read (at most count), 0 when the peer has
    // closed and nothing is left, or -1 when no data is waiting (or no
    // connection is made). A failing connection raises OnDisconnect and then
    // throws ESocketError (the 'recv' API error).
    virtual int ReceiveBuf(char* buffer, int count) = 0;

    // Whether the data received may have been cut short by someone on the
    // path rather than ended by the peer: true for a TLS connection that ends
    // without the server's close_notify (a TCP close, a reset, or our own
    // close). A plain connection cannot tell a cut from an end and says
    // false. Read inside OnDisconnect.
    virtual bool ReplyMayBeCut() const { return false; }

    // A login for the proxy's CONNECT: the value of Proxy-Authorization sent
    // with the next CONNECT request (empty: none, as by default). Taken by
    // the next SetActive(true) and wiped once the request is made; a socket
    // without TLS has no CONNECT and ignores it.
    virtual void SetTunnelAuthorization(const std::string& /*value*/) {}
    // The header of a proxy's 407 answer to CONNECT, read inside the
    // OnDisconnect it raises (no connection made, no error thrown: the owner
    // logs in or reports it); empty for every other end.
    virtual std::string TunnelLoginReply() const { return {}; }

    // Inside OnDisconnect: the error that ends the attempt or the connection,
    // the text of the ESocketError thrown once the event has returned; empty
    // for an end without an error (the peer's close, our own).
    virtual std::string DisconnectReason() const { return {}; }

    // What an attempt that is under way but not connected yet waits for.
    enum class Waiting {
        Nothing,    // no attempt under way: idle, connected, or ended by an error
        Lookup,     // the name's addresses
        Connect,    // the TCP connection
        Tunnel,     // the proxy's answer to CONNECT
        Handshake,  // the server's side of the TLS handshake
    };
    virtual Waiting WaitingFor() const { return Waiting::Nothing; }

    // The peer's address in its usual text form (dotted for IPv4) while the
    // connection is made, inside the disconnect event too; empty otherwise.
    virtual std::string RemoteAddress() const = 0;

    // Events. OnRead comes once for each arrival of data, and again after a
    // handler returns while data is still waiting; a handler that does not
    // call ReceiveBuf gets no further OnRead until ReceiveBuf is called, so
    // ignored data cannot make the loop spin. OnDisconnect for the peer's close comes only
    // after all data was offered to OnRead.
    std::function<void()> OnConnect;
    std::function<void()> OnRead;
    std::function<void()> OnDisconnect;
    // An attempt or a connection ended by an error that raises no
    // OnDisconnect (refused or unreachable, reported later; reset): raised
    // with DisconnectReason() giving the error, just before the error itself
    // goes to the error report. A single fetch leaves it unset: for it the
    // watchdog ends such a fetch.
    std::function<void()> OnFailure;
};

// Runs one event handler of a socket implementation; returns false when the
// socket was destroyed by it (`alive` is the socket's own flag, cleared in its
// destructor). A copy of the handler runs, so a handler may replace or
// destroy itself.
inline bool RaiseSocketEvent(const std::shared_ptr<bool>& alive,
                             const std::function<void()>& handler) {
    if (!handler) {
        return true;
    }
    const std::shared_ptr<bool> keep = alive;
    const std::function<void()> copy = handler;
    copy();
    return *keep;
}

// Runs `raise` (the raising of a disconnect event) with `reason` in `failure`,
// so the handler can read why; afterwards, also when the handler throws,
// clears `failure` again, but only if the socket outlived the handler:
// `failure` is the socket's own member and `alive` its flag.
inline void RaiseWithReason(const std::shared_ptr<bool>& alive, std::string& failure,
                            const std::string& reason, const std::function<void()>& raise) {
    const std::shared_ptr<bool> keep = alive;
    failure = reason;
    try {
        raise();
    } catch (...) {
        if (*keep) {
            failure.clear();
        }
        throw;
    }
    if (*keep) {
        failure.clear();
    }
}

}  // namespace adjust
