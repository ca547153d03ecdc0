#include "clock/helperwatch.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <utility>

#include "platform/errorreport.h"

namespace adjust {

namespace {

// One running helper: its process descriptor becomes readable when it ends.
class HelperWatch final : public QObject {
public:
    HelperWatch(pid_t pid, int pidfd, std::uint32_t timeoutMs, QObject* owner,
                std::function<void(HelperRun)> finished)
        : QObject(owner),
          pid_(pid),
          pidfd_(pidfd),
          notifier_(pidfd, QSocketNotifier::Read, this),
          finished_(std::move(finished)) {
        // Events like every other: what escapes the owner's callback goes to
        // the error report and never crosses the event loop.
        connect(&notifier_, &QSocketNotifier::activated, this,
                [this] { GuardEvent([this] { Reap(false); }); });
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);  // the bound is a promise, not a hint
        connect(&timer_, &QTimer::timeout, this, [this] { GuardEvent([this] { Reap(true); }); });
        timer_.start(static_cast<int>(timeoutMs));
    }
    ~HelperWatch() override {
        if (pid_ > 0) {  // the owner went first: the helper must not outlive the wait
            kill(pid_, SIGKILL);
            Wait();
        }
        close(pidfd_);
    }
    HelperWatch(const HelperWatch&) = delete;
    HelperWatch& operator=(const HelperWatch&) = delete;

private:
    int Wait() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return status;
    }

    void Reap(bool timedOut) {
        if (pid_ <= 0) {
            return;
        }
        notifier_.setEnabled(false);
        timer_.stop();
        if (timedOut) {
            kill(pid_, SIGKILL);
        }
        HelperRun run = HelperRunOf(Wait());
        if (timedOut) {
            run = HelperRun{};
            run.timedOut = true;
        }
        const auto finished = std::move(finished_);
        deleteLater();
        finished(run);
    }

    pid_t pid_;
    int pidfd_;
    QSocketNotifier notifier_;
    QTimer timer_;
    std::function<void(HelperRun)> finished_;
};

}  // namespace

void WatchSetTimeHelper(const std::string& path, long long offsetMs, std::uint32_t timeoutMs,
                        QObject* owner, std::function<void(HelperRun)> finished) {
    HelperRun run;
    pid_t pid = 0;
    run.startError = StartSetTimeHelper(path, offsetMs, pid, &run.openToOthers);
    if (run.startError != 0) {
        finished(run);
        return;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // No process descriptors (a kernel before 5.3): wait as unattended
        // runs do, still bounded.
        int status = 0;
        const std::int64_t polls = timeoutMs;
        for (std::int64_t i = 0; i < polls; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                finished(HelperRunOf(status));
                return;
            }
            usleep(1000);
        }
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.timedOut = true;
        finished(run);
        return;
    }
    new HelperWatch(pid, pidfd, timeoutMs, owner, std::move(finished));
}

}  // namespace adjust
