// The timer component: a precise, repeating Qt timer whose tick runs OnTimer
// through the event loop. Ticks are never queued up: after a blocking wait at
// most one tick is handled.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

namespace adjust {

class TTimer : public QObject {
    Q_OBJECT

public:
    explicit TTimer(QObject* parent = nullptr);

    // Enabling starts the period afresh; the first tick comes one interval later.
    void SetEnabled(bool enabled);
    bool Enabled() const { return timer_.isActive(); }
    void SetInterval(int ms) { timer_.setInterval(ms); }

    std::function<void()> OnTimer;

private:
    QTimer timer_;
};

}  // namespace adjust
