// Helpers for tests against real loopback sockets: a bounded wait that runs
// the Qt event loop, and a server whose every byte and close the test decides.
#pragma once

#include <dirent.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/deadport.h"

namespace adjust::test {

// Runs the Qt event loop until `done` holds or `ms` pass. Blocks while no event
// comes, so it costs nothing between events.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(ms);
    while (!done() && deadline.isActive()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

// Lets the loop run for `ms` for checks that nothing (more) happens.
inline void Spin(int ms) {
    WaitUntil([] { return false; }, ms);
}

inline int FdCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

// A loopback server: accepts every connection, keeps what each client sends,
// and can answer, close or reset on the raw descriptor so that the bytes and
// the moment of the close are exactly as the test says.
class TestServer {
public:
    explicit TestServer(const QHostAddress& at = QHostAddress(QHostAddress::LocalHost)) {
        listening_ = server_.listen(at, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection()) {
                auto entry = std::make_unique<Client>();
                entry->socket.reset(client);
                // The entry owns the socket, and the socket its connections.
                Client* raw = entry.get();
                QObject::connect(client, &QTcpSocket::readyRead,
                                 [raw] { raw->received += raw->socket->readAll(); });
                QObject::connect(client, &QTcpSocket::disconnected,
                                 [raw] { raw->closedByPeer = true; });
                clients_.push_back(std::move(entry));
                ++accepted_;
            }
        });
    }

    bool Listening() const { return listening_; }
    int Port() const { return server_.serverPort(); }
    int Accepted() const { return accepted_; }
    bool WaitForClient(int n = 1) {
        return WaitUntil([&] { return accepted_ >= n; });
    }
    QByteArray Received(int i = 0) const { return clients_.at(i)->received; }
    bool PeerClosed(int i = 0) const { return clients_.at(i)->closedByPeer; }

    // One send() call: the whole block is queued at once.
    void Send(const QByteArray& data, int i = 0) {
        const int fd = static_cast<int>(clients_.at(i)->socket->socketDescriptor());
        ASSERT_EQ(::send(fd, data.constData(), static_cast<std::size_t>(data.size()), 0),
                  data.size());
    }
    // Orderly close of the sending direction: the client sees end of data.
    void Finish(int i = 0) {
        ::shutdown(static_cast<int>(clients_.at(i)->socket->socketDescriptor()), SHUT_WR);
    }
    // Close with SO_LINGER 0: the client gets a reset.
    void Reset(int i = 0) {
        QTcpSocket* s = clients_.at(i)->socket.get();
        const linger hard{1, 0};
        setsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                   sizeof(hard));
        s->abort();
    }
    // Closes every accepted connection and forgets it.
    void DropAll() { clients_.clear(); }

private:
    struct Client {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray received;
        bool closedByPeer = false;
    };
    QTcpServer server_;
    bool listening_ = false;
    int accepted_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace adjust::test
