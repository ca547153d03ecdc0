#include "platform/ttimer.h"

#include "platform/errorreport.h"

namespace adjust {

TTimer::TTimer(QObject* parent) : QObject(parent) {
    // Seconds count here: a coarse timer may fire several percent early.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (OnTimer) {
            GuardEvent(OnTimer);
        }
    });
}

void TTimer::SetEnabled(bool enabled) {
    if (enabled) {
        timer_.start();
    } else {
        timer_.stop();
    }
}

}  // namespace adjust
