#include "net/namelookup.h"

#include <netdb.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstring>
#include <thread>

namespace adjust {

QEvent::Type LookupEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

namespace {

void RunLookup(const std::shared_ptr<LookupJob>& job, const std::string& host,
               std::uint64_t attempt) {
    auto result = std::make_unique<LookupEvent>(attempt);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    result->code = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (result->code == EAI_SYSTEM) {
        result->systemError = errno;
    } else if (result->code == 0) {
        // Every address, in the order found: the resolver may put ::1 before
        // 127.0.0.1 where the hosts file names both, and a proxy often listens
        // on one of them only, so each is tried in turn.
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
            if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage) ||
                (a->ai_family != AF_INET && a->ai_family != AF_INET6)) {
                continue;
            }
            SocketTarget target;
            std::memcpy(&target.address, a->ai_addr, a->ai_addrlen);
            target.length = a->ai_addrlen;
            result->addresses.push_back(target);
        }
        if (result->addresses.empty()) {
            result->code = EAI_NONAME;
        }
    }
    if (list != nullptr) {
        freeaddrinfo(list);
    }
    const std::lock_guard lock(job->mutex);
    if (job->target != nullptr) {
        QCoreApplication::postEvent(job->target, result.release());
    }
}

}  // namespace

void StartLookup(const std::shared_ptr<LookupJob>& job, const std::string& host,
                 std::uint64_t attempt) {
    std::thread(RunLookup, job, host, attempt).detach();
}

}  // namespace adjust
