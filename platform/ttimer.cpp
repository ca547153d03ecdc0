#include "platform/ttimer.h"

#include <QCoreApplication>
#include <QEvent>
#include <memory>

#include "platform/errorreport.h"

namespace adjust {

namespace {

QEvent::Type TickEventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// One tick, posted by the timer's timeout and run from the event loop.
class TickEvent final : public QEvent {
public:
    explicit TickEvent(std::uint64_t run) : QEvent(TickEventType()), run(run) {}
    const std::uint64_t run;
};

}  // namespace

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
        auto tick = std::make_unique<TickEvent>(run_);
        QCoreApplication::postEvent(this, tick.release());
    });
}

bool TTimer::event(QEvent* event) {
    if (event->type() == TickEventType()) {
        RunTick(static_cast<const TickEvent*>(event)->run);
        return true;
    }
    return QObject::event(event);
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
