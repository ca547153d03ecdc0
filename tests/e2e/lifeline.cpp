// Children that end with the test process, however it ends. Each child runs
// in a process group of its own; a keeper process, forked once, holds one end
// of a socket whose other end only this process holds, and learns of each
// group as it starts and ends. When this process is gone (its end, an abort,
// a crash, a SIGKILL), the kernel closes our end, and the keeper ends every
// group it still knows, then itself.
//
// Why not PR_SET_PDEATHSIG in each child: it fires when the forking thread
// ends, not the process, and the kernel clears it when the child's user
// changes, which setpriv does for every program the harness runs as root.
#include "harness_internal.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace e2e::detail {

namespace {

struct Note {
    std::int32_t started;  // 1: the group started, 0: it ended
    std::int32_t group;
};

// Groups alive at once, at most; far more than any test starts.
constexpr int kMaxGroups = 1024;
constexpr int kKeeperFd = 3;

// The keeper: a fork of a process with threads, so nothing here but system
// calls (no allocation, no locks).
[[noreturn]] void Keep(int socket) {
    // Out of the test's process group: a Ctrl-C at the terminal that ends
    // the test must leave the keeper to do its work.
    (void)setpgid(0, 0);
    // Nothing of the test process stays open here: not its output (which
    // ctest waits on), not a lock, not a file being written.
    if (socket != kKeeperFd && dup2(socket, kKeeperFd) != kKeeperFd) {
        _exit(1);
    }
    for (int fd = 0; fd < kKeeperFd; ++fd) {
        (void)close(fd);
    }
    if (close_range(kKeeperFd + 1, ~0U, 0) != 0) {
        for (int fd = kKeeperFd + 1; fd < 65536; ++fd) {
            (void)close(fd);
        }
    }
    static pid_t groups[kMaxGroups];
    Note note{};
    for (;;) {
        const ssize_t got = recv(kKeeperFd, &note, sizeof note, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof note)) {
            break;  // the end of the test process
        }
        for (pid_t& slot : groups) {
            if (note.started != 0 && slot == 0) {
                slot = note.group;
                break;
            }
            if (note.started == 0 && slot == note.group) {
                slot = 0;
                break;
            }
        }
    }
    for (const pid_t group : groups) {
        if (group > 0) {
            (void)kill(-group, SIGKILL);
        }
    }
    _exit(0);
}

int KeeperSocket() {
    static const int socket = [] {
        int pair[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            throw std::runtime_error(SystemError("socketpair for the keeper"));
        }
        pid_t keeper = -1;
        {
            // No file is open for writing while the fork copies our
            // descriptors (see FilesAndSpawns).
            std::lock_guard lock(FilesAndSpawns());
            keeper = fork();
        }
        if (keeper == 0) {
            Keep(pair[1]);
        }
        close(pair[1]);
        if (keeper < 0) {
            close(pair[0]);
            throw std::runtime_error(SystemError("fork of the keeper"));
        }
        return pair[0];
    }();
    return socket;
}

void Tell(const Note& note) {
    // A keeper that is gone cannot be told; MSG_NOSIGNAL keeps that from
    // ending this process.
    while (send(KeeperSocket(), &note, sizeof note, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace

void StartKeeper() {
    (void)KeeperSocket();
}

void EndWithThisProcess(pid_t group) {
    Tell({1, static_cast<std::int32_t>(group)});
}

void GroupEnded(pid_t group) {
    Tell({0, static_cast<std::int32_t>(group)});
}

}  // namespace e2e::detail
