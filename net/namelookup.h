// The plain socket's name lookup: getaddrinfo on a short-lived worker thread,
// whose result comes back to the socket as an event posted to it, so that the
// window never blocks on the resolver.
#pragma once

#include <sys/socket.h>

#include <QEvent>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QObject;

namespace adjust {

// One address to connect to.
struct SocketTarget {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The type of the events that carry a lookup's outcome.
QEvent::Type LookupEventType();

// The outcome of one name lookup, posted from the lookup thread.
class LookupEvent final : public QEvent {
public:
    explicit LookupEvent(std::uint64_t attempt) : QEvent(LookupEventType()), attempt(attempt) {}

    const std::uint64_t attempt;
    int code = 0;                         // getaddrinfo's result
    int systemError = 0;                  // errno, for EAI_SYSTEM
    std::vector<SocketTarget> addresses;  // in the order found
};

// Shared between the socket and its lookup thread. The thread posts its result
// only while `target` is set; the socket clears it (under the lock) when it
// abandons the attempt or is destroyed, so nothing is ever posted to a socket
// that is gone, and a result already posted is dropped with the object's
// pending events.
struct LookupJob {
    std::mutex mutex;
    QObject* target = nullptr;

    void Abandon() {
        const std::lock_guard lock(mutex);
        target = nullptr;
    }
};

// Resolves `host` on a thread of its own, which posts a LookupEvent for
// `attempt` to the job's target (if it is still set) when it is done. The
// thread is detached: a lookup can take as long as the resolver likes, and
// neither the window nor the program's exit waits for it.
void StartLookup(const std::shared_ptr<LookupJob>& job, const std::string& host,
                 std::uint64_t attempt);

}  // namespace adjust
