// The timer component: a precise, repeating Qt timer whose tick runs OnTimer
// through the event loop. Ticks are never queued up: after a blocking wait at
// most one tick is handled.
//
// OnTimer never runs inside the Qt timer's own timeout: Qt does not deliver a
// timer's timeout again while its slot is still running, even when that slot
// runs a nested event loop (an error box). So the timeout only posts the tick,
// and the tick runs from the event loop once the timeout has returned; a tick
// whose handler opens a box cannot stop the ticks after it, which then run
// inside the box's loop.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>

namespace adjust {

class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject* parent = nullptr);

    // Enabling starts the period afresh; the first tick comes one interval
    // later. A tick already posted but not yet run is dropped by either.
    void SetEnabled(bool enabled);
    bool Enabled() const { return timer_.isActive(); }
    void SetInterval(int ms) { timer_.setInterval(ms); }

    std::function<void()> OnTimer;

protected:
    bool event(QEvent* event) override;

private:
    void RunTick(std::uint64_t run);

    QTimer timer_;
    std::uint64_t run_ = 0;    // bumped by every SetEnabled
    bool tickPosted_ = false;  // a tick waits in the event queue
};

}  // namespace adjust
