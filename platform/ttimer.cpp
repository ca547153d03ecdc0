#include "platform/ttimer.h"

#include "platform/errorreport.h"

namespace adjust {

TTimer::TTimer(QObject* parent) : QObject(parent) {
    // Seconds count here: a coarse timer may fire several percent early.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // One tick waiting is enough: ticks are not queued up.
        if (tickPosted_) {
            return;
        }
        tickPosted_ = true;
        QMetaObject::invokeMethod(
            this, [this, run = run_] { RunTick(run); }, Qt::QueuedConnection);
    });
}

void TTimer::RunTick(std::uint64_t run) {
    if (run != run_) {
        return;  // posted before the timer was stopped or restarted
    }
    tickPosted_ = false;
    if (OnTimer) {
        GuardEvent(OnTimer);
    }
}

void TTimer::SetEnabled(bool enabled) {
    ++run_;
    tickPosted_ = false;
    if (enabled) {
        timer_.start();
    } else {
        timer_.stop();
    }
}

}  // namespace adjust
