// A client socket that tests drive by hand: they decide when it connects, what
// each receive returns and when the peer closes.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "net/clientsocket.h"
#include "platform/ascii.h"
#include "platform/exception.h"

namespace adjust::test {

class FakeSocket final : public ClientSocket {
public:
    std::string host, address, peer = "192.0.2.10";
    std::optional<TlsTarget> tls;
    int port = 0;
    bool active = false;
    bool closing = false;                // inside OnDisconnect
    int activations = 0;                 // SetActive(true) calls that started a connection
    std::string sent;                    // every byte sent
    std::deque<int> receives;            // what the next ReceiveBufs return: >0 bytes, 0, or -1
    std::string incoming;                // bytes handed out by positive receives, in order
    Waiting waiting = Waiting::Nothing;  // what WaitingFor says
    std::string reason;                  // what DisconnectReason says
    bool mayBeCut = false;               // what ReplyMayBeCut says

    void SetHost(const std::string& value) override { Store(host, value); }
    void SetAddress(const std::string& value) override { Store(address, value); }
    void SetPort(int value) override {
        if (active && value != port) {
            Refuse();
        }
        port = value;
    }
    void SetTls(const std::optional<TlsTarget>& value) override {
        if (active && value != tls) {
            Refuse();
        }
        tls = value;
    }
    std::string Host() const override { return host; }
    std::string Address() const override { return address; }
    int Port() const override { return port; }

    void SetActive(bool value) override {
        if (value) {
            if (active) {
                return;
            }
            if (host.empty() && address.empty()) {
                if (OnDisconnect) {
                    OnDisconnect();
                }
                throw ESocketError(kNoAddressText);
            }
            ++activations;
            tunnelLogin.clear();
            tunnelAuthorizations.push_back(pendingAuthorization);
            pendingAuthorization.clear();
        } else if (active && !closing) {
            PeerCloses();
        } else if (closing) {
            active = false;
        }
    }
    bool Active() const override { return active; }

    int SendBuf(const char* data, int count) override {
        sent.append(data, static_cast<std::size_t>(count));
        return count;
    }

    int ReceiveBuf(char* buffer, int count) override {
        if (receives.empty()) {
            return -1;
        }
        const int n = std::min(receives.front(), count);
        receives.pop_front();
        if (n > 0) {
            std::memcpy(buffer, incoming.data(), static_cast<std::size_t>(n));
            incoming.erase(0, static_cast<std::size_t>(n));
        }
        return n;
    }

    std::string RemoteAddress() const override { return active ? peer : ""; }
    std::string DisconnectReason() const override { return reason; }
    bool ReplyMayBeCut() const override { return mayBeCut; }
    Waiting WaitingFor() const override { return waiting; }

    // An attempt that never connects ends: OnDisconnect without a connection,
    // as a failed name lookup or a refused CONNECT ends it.
    void FailsBeforeConnecting(const std::string& why) {
        reason = why;
        if (OnDisconnect) {
            OnDisconnect();
        }
        reason.clear();
    }

    // CONNECT's login: what the next CONNECT would carry, and the header of
    // a 407 to it that the next TunnelRefused() reports.
    std::vector<std::string> tunnelAuthorizations;  // one per SetActive(true) that starts
    std::string pendingAuthorization;
    std::string tunnelLogin;
    void SetTunnelAuthorization(const std::string& value) override { pendingAuthorization = value; }
    std::string TunnelLoginReply() const override { return tunnelLogin; }
    // The proxy answers CONNECT with `reply` (a 407): no connection is made,
    // OnDisconnect runs with the reply readable, nothing is thrown.
    void TunnelRefused(const std::string& reply) {
        tunnelLogin = reply;
        active = false;
        if (OnDisconnect) {
            OnDisconnect();
        }
    }

    // The connection is made: Active turns true and OnConnect runs.
    void Connect() {
        active = true;
        OnConnect();
    }
    // The peer closes: OnDisconnect runs while the peer address is readable.
    void PeerCloses() {
        closing = true;
        try {
            if (OnDisconnect) {
                OnDisconnect();
            }
        } catch (...) {
            closing = false;
            active = false;
            throw;
        }
        closing = false;
        active = false;
    }
    // The attempt fails with no disconnect event (a refused connection):
    // idle, OnFailure with `error` as the reason, then the error is thrown
    // as the socket's event throws it to the error report.
    void Fails(const std::string& error) {
        active = false;
        reason = error;
        if (OnFailure) {
            OnFailure();
        }
        throw ESocketError(error);
    }

private:
    void Refuse() { throw ESocketError(kSocketBusyText); }
    void Store(std::string& field, const std::string& value) {
        if (active && !EqualsIgnoringAsciiCase(field, value)) {
            Refuse();
        }
        field = value;
    }
};

}  // namespace adjust::test
