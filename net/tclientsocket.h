// The client socket component over a plain non-blocking TCP socket, driven by
// the Qt event loop of the thread that owns it (the window's).
//
// Why not QTcpSocket: it reports a reset with the same signals as an orderly
// close, and its close raises the disconnect event only later while data is
// unsent; the contract of ClientSocket needs both told apart and the disconnect
// event raised inside SetActive(false).
//
// How it works:
// - A non-empty Host is resolved with getaddrinfo on a short-lived worker
//   thread (net/namelookup); the result comes back as a posted event, so the
//   window never blocks. Its addresses are tried in the order found: when a connection
//   attempt fails, at once or later, the next address is tried, and the
//   failure is reported (as the last attempt's) only when every address has
//   failed. An attempt that is abandoned (a new SetActive(true),
//   SetActive(false), destruction) simply ignores its result when it comes.
// - The connection is made with a non-blocking connect and watched with a
//   write QSocketNotifier; once made, a read QSocketNotifier watches it. The
//   read notifier is level-triggered: it fires again on the next turn of the
//   loop while data still waits, which is what gives "OnRead again after the
//   handler returns while data is still waiting". Each firing first peeks at the
//   socket to tell data (OnRead) from the peer's orderly close (OnDisconnect,
//   only once nothing is left) and from a reset (error, no OnDisconnect). A
//   read handler that does not call ReceiveBuf suspends the watch until the
//   next ReceiveBuf: otherwise the level-triggered watch would call it on
//   every turn of the loop for as long as the data stays unread.
// - Errors that arise inside an event of the loop are thrown inside
//   adjust::GuardEvent, which hands them to the error report; errors that arise
//   inside a call (SetActive, SendBuf, ReceiveBuf, the setters) are thrown to
//   the caller.
//
// Failures and what they raise (the code and text are errno/strerror, or the
// getaddrinfo code and gai_strerror for the name lookup):
//   name cannot be resolved        OnDisconnect, then "'ASync Lookup' API で..."
//   Host and Address both empty    OnDisconnect, then "アドレスが指定されていません"
//   connect fails at once          OnDisconnect, then "'connect' API で..."
//   (an Address that is not a numeric IPv4/IPv6 text fails so, with EINVAL)
//   send/recv fails                OnDisconnect, then "'send'/'recv' API で..."
//   refused/unreachable, later     "非同期ソケットエラー N", no OnDisconnect
//   reset after connecting         "非同期ソケットエラー N", no OnDisconnect;
//                                  the connection is closed and Active() reads
//                                  false afterwards, so a new start works.
// Where no connection was made, everything is closed before OnDisconnect is
// raised (Active() false, no peer), so its handler may start a new attempt.
// A send/recv failure raises the OnDisconnect of a made connection (below) and
// closes after it; the asynchronous errors close before they are reported.
//
// Inside the OnDisconnect of a made connection the connection still exists:
// Active() reads true and RemoteAddress() the peer; setting Active to true
// there does nothing, setting it false closes at once without a second event.
//
// Lifetime: the object may be destroyed at any time, also from inside one of
// its own handlers; destruction raises no event and closes the socket.
#pragma once

#include <sys/socket.h>

#include <QObject>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/clientsocket.h"
#include "net/namelookup.h"

class QSocketNotifier;

namespace adjust {

class TClientSocket final : public QObject, public ClientSocket {
    Q_OBJECT

public:
    explicit TClientSocket(QObject* parent = nullptr);
    ~TClientSocket() override;

    TClientSocket(const TClientSocket&) = delete;
    TClientSocket& operator=(const TClientSocket&) = delete;

    void SetHost(const std::string& host) override;
    void SetAddress(const std::string& address) override;
    void SetPort(int port) override;
    std::string Host() const override { return host_; }
    std::string Address() const override { return address_; }
    int Port() const override { return port_; }

    void SetActive(bool active) override;
    bool Active() const override;

    int SendBuf(const char* data, int count) override;
    int ReceiveBuf(char* buffer, int count) override;

    std::string RemoteAddress() const override;
    std::string DisconnectReason() const override { return failure_; }
    Waiting WaitingFor() const override;

    using Target = SocketTarget;

protected:
    bool event(QEvent* event) override;

private:
    enum class State { Idle, Resolving, Connecting, Connected, Disconnecting };

    void StartAttempt();
    // Connects to the first of the remaining targets that a connection can
    // be started to; when none is left, fails with the last one's error.
    void ConnectToNext();
    void OnLookupDone(const LookupEvent& result);
    void OnWritable();
    void OnReadable();
    void Watch(int type);

    // Raises OnDisconnect for the made connection (unless it is already being
    // disconnected) and closes it, also when the handler throws.
    void DisconnectWithEvent();
    // Closes the socket and forgets any attempt in progress; raises nothing.
    void Abandon();
    // Closes the descriptor of the current connection attempt and its watch.
    void CloseDescriptor();
    // Closes, raises OnDisconnect, then throws `error`. Used for failures that
    // end an attempt "with a disconnect event first".
    [[noreturn]] void FailWithDisconnect(const std::string& error);
    // Raises OnDisconnect for the made connection with `error` as its
    // reason, closes it, then throws `error`.
    [[noreturn]] void DisconnectAndFail(const std::string& error);
    // Closes, raises OnFailure, then throws `error`: the failures that come
    // with no disconnect event (refused, unreachable, reset).
    [[noreturn]] void FailWithoutDisconnect(const std::string& error);
    // Raises OnDisconnect (via `raise`) with `error` readable as its reason.
    void RaiseWithReason(const std::string& error, const std::function<void()>& raise);
    // Runs one of the handlers; returns false when the object was destroyed by
    // it. A copy of the handler runs, so a handler may replace or destroy
    // itself.
    bool Raise(const std::function<void()>& handler);
    void CheckChangeAllowed(bool equal) const;

    std::string host_;
    std::string address_;
    int port_ = 0;

    State state_ = State::Idle;
    int fd_ = -1;
    std::uint64_t attempt_ = 0;  // bumped whenever an attempt starts or ends
    std::uint16_t attemptPort_ = 0;
    // The addresses of this attempt, and the index of the next to try.
    std::vector<Target> targets_;
    std::size_t nextTarget_ = 0;
    std::shared_ptr<LookupJob> lookup_;
    // Watches fd_: for writing while connecting, for reading once connected.
    // Always deleted before fd_ is closed, so it never watches a closed or
    // reused descriptor.
    std::unique_ptr<QSocketNotifier> notifier_;
    // Whether the read handler called ReceiveBuf; a handler that reads nothing
    // suspends the watch until the next ReceiveBuf, so an owner that ignores
    // data cannot make the loop spin on a socket that stays readable.
    bool readCalled_ = false;
    bool readSuspended_ = false;
    std::string remote_;
    // The reason of the disconnect event being raised, if an error ends it.
    std::string failure_;
    // Set to false by the destructor; handlers hold a copy to learn whether
    // the object outlived them.
    std::shared_ptr<bool> alive_;
};

}  // namespace adjust
