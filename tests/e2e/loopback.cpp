// Loopback sockets for the servers of the harness.
#include "harness_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/capabilities.h"

namespace e2e::detail {

int ListenOnLoopback(int backlog, std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(SystemError("socket"));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed port makes the kernel choose a free one, which only getsockname can tell. A
    // negative backlog skips listen: the port is then taken, but connections to it are refused.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Built before close, which may change errno.
        const std::string error = SystemError("loopback socket");
        close(fd);
        throw std::runtime_error(error);
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool ConnectsTo(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

void SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A peer that has gone ends the sending silently; MSG_NOSIGNAL makes that an error here
        // instead of a SIGPIPE that would kill the process.
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

// Waits until the wall clock is 100..600 ms into a second and returns it, so
// that the time written into a page and the reader's clock at its arrival
// fall in the same second.
timespec MidSecond() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long wait = 0;
    if (now.tv_nsec < 100'000'000L) {
        wait = 100'000'000L - now.tv_nsec;
    } else if (now.tv_nsec > 600'000'000L) {
        // Aims at 100 ms into the next second: at 700 ms the wait is 400 ms.
        wait = 1'100'000'000L - now.tv_nsec;
    }
    if (wait > 0) {
        timespec pause{wait / 1'000'000'000L, wait % 1'000'000'000L};
        // nanosleep writes the time left back into pause, so an interrupted wait resumes instead
        // of starting over.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        clock_gettime(CLOCK_REALTIME, &now);
    }
    return now;
}

}  // namespace e2e::detail
