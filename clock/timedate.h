// The clock service of the desktop: systemd-timedated on the system bus. It
// sets the clock for a user whom polkit allows to, asking for a password when
// someone is there to give one, and it tells whether automatic time
// synchronisation is on.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <utility>

#include "clock/clock.h"
#include "clock/clockway.h"

namespace adjust {

class TimedateWay final : public QObject, public ClockWay, public SyncProbe {
public:
    // How long an answer is awaited. A manual step waits in the background
    // and long enough for a password dialog; an unattended one blocks, and
    // only briefly, since nobody can answer a dialog.
    struct Waits {
        int interactiveMs = 120000;
        int unattendedMs = 3000;
        int probeMs = 5000;
        int unattendedProbeMs = 1000;
    };

    // `clock` is no longer read (the step's offset is relative as it comes);
    // the parameter stays so that callers need not change.
    // `bus` gives the connection to use each time one is needed; the program
    // passes the system bus (DBUS_SYSTEM_BUS_ADDRESS, as libdbus reads it),
    // tests a private bus. A bus that is not connected makes this way give up
    // at once, and the probe answer false.
    TimedateWay(ClockService& clock, std::function<QDBusConnection()> bus, Waits waits,
                QObject* parent = nullptr);
    TimedateWay(ClockService& clock, std::function<QDBusConnection()> bus,
                QObject* parent = nullptr)
        : TimedateWay(clock, std::move(bus), Waits{}, parent) {}

    // SetTime with a relative change: the request's offset in microseconds.
    // timedated adds it to the clock when it carries the call out, after any
    // password dialog: a late approval moves the clock by the offset (never
    // to a time read before the dialog opened). Since a second request would
    // add its offset again, none is sent while one is still awaited, nor ever
    // again once one was given up without an answer (it may still be approved
    // and carried out later): such a step fails with a line that says so. The
    // program has one such way, so that holds for the whole process.
    void Step(const StepRequest& request, StepDone done) override;

    // Reads the property NTP: whether a synchronisation service is enabled.
    void AutoSyncActive(bool unattended, std::function<void(bool active)> answer) override;

    // The outcome for a finished call: empty `errorName` means success.
    static StepResult ResultOf(const QString& errorName, const QString& errorMessage);

private:
    std::function<QDBusConnection()> bus_;
    Waits waits_;
    bool pending_ = false;     // a SetTime is awaited
    bool unanswered_ = false;  // a SetTime was given up without an answer
};

}  // namespace adjust
