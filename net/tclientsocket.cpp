/*
 * Runs one outgoing TCP connection without blocking, driven by Qt events: an optional name lookup,
 * the addresses tried in turn, then reading and sending until either side ends it. state_ decides
 * what a callback may do. attempt_ grows with every start and every Abandon, so a result or
 * handler left from an earlier attempt is recognised and ignored. A connection failure ends in an
 * ESocketError, normally after an event. Handlers may close, restart or destroy the socket, so
 * code that continues after one checks alive_ and attempt_ first.
 */
#include "net/tclientsocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QEvent>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "net/namelookup.h"
#include "platform/ascii.h"
#include "platform/errorreport.h"
#include "platform/exception.h"

namespace adjust {

namespace {

std::string ApiError(const std::string& api, const std::string& text, int code) {
    return "'" + api + "' API でWindows ソケットエラー: " + text + " (" + std::to_string(code) +
           ")";
}

std::string ApiError(const std::string& api, int error) {
    return ApiError(api, std::strerror(error), error);
}

std::string AsyncError(int error) {
    return "非同期ソケットエラー " + std::to_string(error);
}

// EINTR counts too: nothing was transferred and the connection is intact, so the caller just tries
// again later.
bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The numeric forms an Address may take; anything else is not an address.
bool ParseNumeric(const std::string& text, sockaddr_storage* out, socklen_t* length) {
    *out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    // inet_pton takes numeric text only and writes nothing but the address bytes, so the family is
    // set by hand and the port stays 0 until SetPortOf.
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        *length = sizeof(sockaddr_in);
        return true;
    }
    *out = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        *length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

void SetPortOf(sockaddr_storage* address, std::uint16_t port) {
    if (address->ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
    } else if (address->ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    }
}

std::string PeerText(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return {};
    }
    // INET6_ADDRSTRLEN is the longer of the two families' limits, so the buffer fits either.
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (peer.ss_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    } else if (peer.ss_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    } else {
        return {};
    }
    if (inet_ntop(peer.ss_family, raw, text, sizeof(text)) == nullptr) {
        return {};
    }
    return text;
}

}  // namespace

TClientSocket::TClientSocket(QObject* parent)
    : QObject(parent), alive_(std::make_shared<bool>(true)) {}

// The flag goes down before the cleanup, so callers still on the stack that hold a copy of alive_
// see that the object is gone. Abandon raises no event, so no handler runs from here.
TClientSocket::~TClientSocket() {
    *alive_ = false;
    Abandon();
}

// Setting an equal value is allowed while active. During a lookup or connect Active() is false, so
// changes pass, but they only affect the next attempt.
void TClientSocket::CheckChangeAllowed(bool equal) const {
    if (Active() && !equal) {
        throw ESocketError(kSocketBusyText);
    }
}

void TClientSocket::SetHost(const std::string& host) {
    CheckChangeAllowed(EqualsIgnoringAsciiCase(host, host_));
    if (!Active()) {
        host_ = host;
    }
}

void TClientSocket::SetAddress(const std::string& address) {
    CheckChangeAllowed(EqualsIgnoringAsciiCase(address, address_));
    if (!Active()) {
        address_ = address;
    }
}

void TClientSocket::SetPort(int port) {
    CheckChangeAllowed(port == port_);
    port_ = port;
}

// Disconnecting still counts as active, so an OnDisconnect handler can read remaining data and ask
// for RemoteAddress.
bool TClientSocket::Active() const {
    return state_ == State::Connected || state_ == State::Disconnecting;
}

std::string TClientSocket::RemoteAddress() const {
    return Active() ? remote_ : std::string();
}

void TClientSocket::SetActive(bool active) {
    if (!active) {
        if (state_ == State::Connected) {
            DisconnectWithEvent();
        } else {
            // Idle, still resolving or connecting, or inside the disconnect
            // event: close without (further) events.
            Abandon();
        }
        return;
    }
    if (Active()) {
        return;
    }
    // Activating again during a lookup or connect drops that attempt and starts over. It also
    // resets nextTarget_ to 0, which StartAttempt relies on.
    Abandon();
    StartAttempt();
}

void TClientSocket::StartAttempt() {
    const std::uint64_t attempt = ++attempt_;
    // Only the low 16 bits of the port take part (a negative int converts to
    // unsigned modulo 2^32, so this is well defined for every value).
    attemptPort_ = static_cast<std::uint16_t>(static_cast<unsigned>(port_) & 0xFFFFU);

    // A host name wins over a numeric address when both are set.
    if (!host_.empty()) {
        auto job = std::make_shared<LookupJob>();
        job->target = this;
        StartLookup(job, host_, attempt);
        lookup_ = std::move(job);
        state_ = State::Resolving;
        return;
    }
    // The Fail helpers always leave by an exception, so the code below runs only with a usable
    // address.
    if (address_.empty()) {
        FailWithDisconnect(kNoAddressText);
    }
    Target target;
    if (!ParseNumeric(address_, &target.address, &target.length)) {
        FailWithDisconnect(ApiError("connect", EINVAL));
    }
    targets_.assign(1, target);
    ConnectToNext();
}

void TClientSocket::ConnectToNext() {
    std::string error;
    while (nextTarget_ < targets_.size()) {
        // The index moves on before the try, so a later call from OnWritable resumes with the
        // following address.
        Target& target = targets_[nextTarget_++];
        SetPortOf(&target.address, attemptPort_);
        const auto* address = reinterpret_cast<const sockaddr*>(&target.address);
        const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = ApiError("socket", errno);
            continue;
        }
        // A non-blocking connect normally answers EINPROGRESS; EINTR also
        // leaves the connection to complete in the background. Either way the
        // outcome is read when the socket turns writable.
        if (::connect(fd, address, target.length) != 0 && errno != EINPROGRESS && errno != EINTR) {
            // errno is read before close(), which may overwrite it.
            error = ApiError("connect", errno);
            ::close(fd);
            continue;
        }
        fd_ = fd;
        state_ = State::Connecting;
        Watch(QSocketNotifier::Write);
        return;
    }
    // Every address failed at once: the last one's error.
    FailWithDisconnect(error);
}

void TClientSocket::Watch(int type) {
    notifier_.reset();
    // A child, so that what watches the socket can be seen from outside.
    notifier_ =
        std::make_unique<QSocketNotifier>(fd_, static_cast<QSocketNotifier::Type>(type), this);
    if (type == QSocketNotifier::Write) {
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });
    } else {
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
    }
}

bool TClientSocket::event(QEvent* event) {
    if (event->type() == LookupEventType()) {
        // The Fail helpers throw, and Qt is the caller here, so the work runs inside GuardEvent,
        // as in the two notifier callbacks.
        GuardEvent([&] { OnLookupDone(*static_cast<LookupEvent*>(event)); });
        return true;
    }
    return QObject::event(event);
}

void TClientSocket::OnLookupDone(const LookupEvent& result) {
    if (state_ != State::Resolving || result.attempt != attempt_) {
        return;  // the result of an abandoned attempt
    }
    lookup_.reset();
    if (result.code != 0) {
        // EAI_SYSTEM only says that a system call failed; the actual reason is the errno value
        // carried in systemError. Other codes belong to gai_strerror, not strerror.
        if (result.code == EAI_SYSTEM) {
            FailWithDisconnect(ApiError("ASync Lookup", result.systemError));
        }
        FailWithDisconnect(ApiError("ASync Lookup", gai_strerror(result.code), result.code));
    }
    targets_ = result.addresses;
    ConnectToNext();
}

void TClientSocket::OnWritable() {
    GuardEvent([this] {
        if (state_ != State::Connecting) {
            return;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        // Writable only means that the connect has ended. SO_ERROR tells how: 0 for success,
        // otherwise the error.
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            if (nextTarget_ < targets_.size()) {
                // Not this address; the name has more.
                CloseDescriptor();
                ConnectToNext();
                return;
            }
            // This path raises OnFailure. If the remaining addresses instead fail at once inside
            // ConnectToNext, OnDisconnect is raised.
            FailWithoutDisconnect(AsyncError(error));
        }
        remote_ = PeerText(fd_);
        state_ = State::Connected;
        readCalled_ = false;
        readSuspended_ = false;
        Watch(QSocketNotifier::Read);
        // Raised last, with state and notifier already set, so the handler can send or receive at
        // once and nothing here touches the object afterwards.
        Raise(OnConnect);
    });
}

void TClientSocket::OnReadable() {
    GuardEvent([this] {
        if (state_ != State::Connected) {
            return;
        }
        // Peek first: readable means data, the peer's close (once all data is
        // read), or an error such as a reset.
        char byte = 0;
        // MSG_PEEK leaves the byte in the queue for ReceiveBuf.
        const ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0) {
            const auto alive = alive_;
            const std::uint64_t attempt = attempt_;
            readCalled_ = false;
            Raise(OnRead);
            // The notifier fires for as long as data is waiting, so a handler that read nothing
            // would be called endlessly. It is paused until ReceiveBuf is called. *alive must be
            // tested first, since the members are gone if the handler destroyed the object.
            if (*alive && attempt_ == attempt && state_ == State::Connected && !readCalled_) {
                notifier_->setEnabled(false);
                readSuspended_ = true;
            }
            return;
        }
        if (peeked == 0) {
            DisconnectWithEvent();
            return;
        }
        const int error = errno;
        if (WouldBlock(error)) {
            return;
        }
        FailWithoutDisconnect(AsyncError(error));
    });
}

void TClientSocket::DisconnectWithEvent() {
    if (state_ != State::Connected) {
        return;
    }
    // Set before the event, so a handler that calls SetActive(false) lands in Abandon instead of
    // raising OnDisconnect a second time.
    state_ = State::Disconnecting;
    // No further socket events while the handler runs, even if it processes
    // events itself.
    notifier_->setEnabled(false);
    const auto alive = alive_;
    const std::uint64_t attempt = attempt_;
    try {
        Raise(OnDisconnect);
    } catch (...) {
        if (*alive && attempt_ == attempt) {
            Abandon();
        }
        throw;
    }
    // The handler may have closed the socket already, started a new attempt
    // after that, or destroyed this object.
    if (*alive && attempt_ == attempt) {
        Abandon();
    }
}

void TClientSocket::Abandon() {
    // Makes lookup results already queued stale: one carrying attempt 3 no longer matches once
    // this is 4. Calling Abandon on an idle socket is harmless.
    ++attempt_;
    if (lookup_) {
        lookup_->Abandon();
        lookup_.reset();
    }
    CloseDescriptor();
    targets_.clear();
    nextTarget_ = 0;
    remote_.clear();
    readSuspended_ = false;
    state_ = State::Idle;
}

// Keeps targets_ and nextTarget_, so OnWritable can drop one failed address and go on to the next.
void TClientSocket::CloseDescriptor() {
    notifier_.reset();  // before close(): never watch a closed descriptor
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void TClientSocket::RaiseWithReason(const std::string& error, const std::function<void()>& raise) {
    // The qualifier is needed because the member of the same name hides the free function.
    adjust::RaiseWithReason(alive_, failure_, error, raise);
}

void TClientSocket::FailWithDisconnect(const std::string& error) {
    // Closing first means the handler finds an idle socket and may start a new attempt. The throw
    // afterwards uses only the message, not the object.
    Abandon();
    RaiseWithReason(error, [this] { Raise(OnDisconnect); });
    throw ESocketError(error);
}

void TClientSocket::FailWithoutDisconnect(const std::string& error) {
    Abandon();
    RaiseWithReason(error, [this] { Raise(OnFailure); });
    throw ESocketError(error);
}

// Unlike the other two, the socket stays open while OnDisconnect runs. If that event is already
// running, DisconnectWithEvent returns at once and only the exception remains.
void TClientSocket::DisconnectAndFail(const std::string& error) {
    RaiseWithReason(error, [this] { DisconnectWithEvent(); });
    throw ESocketError(error);
}

ClientSocket::Waiting TClientSocket::WaitingFor() const {
    switch (state_) {
        case State::Resolving:
            return Waiting::Lookup;
        case State::Connecting:
            return Waiting::Connect;
        default:
            return Waiting::Nothing;
    }
}

bool TClientSocket::Raise(const std::function<void()>& handler) {
    return RaiseSocketEvent(alive_, handler);
}

// Returns the bytes taken, which may be fewer than count, so the caller sends the rest. -1 means
// not connected or no room just now; real errors throw.
int TClientSocket::SendBuf(const char* data, int count) {
    if (!Active()) {
        return -1;
    }
    if (count <= 0) {
        return 0;
    }
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t sent =
        ::send(fd_, data, static_cast<std::size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
        return static_cast<int>(sent);
    }
    const int error = errno;
    if (WouldBlock(error)) {
        return -1;
    }
    DisconnectAndFail(ApiError("send", error));
}

int TClientSocket::ReceiveBuf(char* buffer, int count) {
    if (!Active()) {
        return -1;
    }
    // Set before the count check, so even a call with count 0 counts as reading and resumes paused
    // notifications.
    readCalled_ = true;
    // While disconnecting the notifier must stay off, so it is resumed only when connected.
    if (readSuspended_ && state_ == State::Connected) {
        readSuspended_ = false;
        notifier_->setEnabled(true);
    }
    if (count <= 0) {
        return 0;
    }
    const ssize_t got = ::recv(fd_, buffer, static_cast<std::size_t>(count), MSG_DONTWAIT);
    // 0 here means the peer has closed its side; -1 below means no data yet.
    if (got >= 0) {
        return static_cast<int>(got);
    }
    const int error = errno;
    if (WouldBlock(error)) {
        return -1;
    }
    DisconnectAndFail(ApiError("recv", error));
}

}  // namespace adjust
