// The client side of the tests against the real systemd-timedated: started by
// realtimedated_test as an unprivileged user, it asks the bus named by
// DBUS_SYSTEM_BUS_ADDRESS, as the program does, and prints what it got on
// standard output, one "key=value" a line.
//
//   realtimedated_client way GAP UNATTENDED   TimedateWay's probe, then its step
//   realtimedated_client raw USEC             a bare relative SetTime, unattended
//   realtimedated_client timezone ZONE        SetTimezone, unattended
//   realtimedated_client ntp 0|1              SetNTP, unattended
//
// It only ever reads the wall clock: its clock service refuses every change
// without asking the kernel, so nothing here can move this machine's clock
// whoever runs it.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTimer>
#include <QVariant>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "clock/clock.h"
#include "clock/timedate.h"
#include "fetch/stepchain.h"

namespace {

class ReadOnlyClock final : public adjust::ClockService {
public:
    std::uint32_t TickCount() override { return 0; }
    std::string LocalTimeOfDay() override { return "00:00:00"; }
    std::int64_t LocalSeconds() override { return LocalMicros() / 1000000; }
    std::int64_t LocalMicros() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }
    int SetLocalSeconds(std::int64_t /*seconds*/) override { return EPERM; }
    int StepLocalMicros(std::int64_t /*offsetMicros*/) override { return EPERM; }
    void SleepMs(std::uint32_t /*ms*/) override {}
};

// One line, with line breaks in `value` made visible so that a line stays one.
void Print(const char* key, const std::string& value) {
    std::string flat;
    for (const char c : value) {
        flat += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    std::printf("%s=%s\n", key, flat.c_str());
}

int Way(long long gap, bool unattended) {
    ReadOnlyClock clock;
    adjust::TimedateWay way(clock, [] { return QDBusConnection::systemBus(); });
    std::optional<bool> active;
    way.AutoSyncActive(true, [&active](bool a) { active = a; });
    Print("probe", active.value_or(false) ? "1" : "0");

    std::optional<adjust::StepResult> result;
    way.Step({gap * 1000000, unattended},
             [&result](adjust::StepResult r) { result = std::move(r); });
    // A manual step is answered from the event loop; the way's own bound
    // (two minutes) is longer than the test waits, so bound it here too.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    bound.start(20000);
    while (!result.has_value() && bound.isActive()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    if (!result.has_value()) {
        Print("kind", "none");
        return 3;
    }
    Print("kind", std::to_string(static_cast<int>(result->kind)));
    Print("reason", result->reason);
    Print("advice", result->advice);
    Print("autosync", result->namesAutoSync ? "1" : "0");
    // The line the window writes for this answer when this way is the last.
    Print("line", result->kind == adjust::StepResult::Kind::Set
                      ? std::string(adjust::kClockSetLine)
                      : adjust::StepFailedLine({*result}));
    return 0;
}

// One method of timedated, unattended (no interaction allowed); prints its
// error, or an empty one.
int Call(const QString& method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.timedate1"), QStringLiteral("/org/freedesktop/timedate1"),
        QStringLiteral("org.freedesktop.timedate1"), method);
    call.setArguments(arguments);
    const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        Print("error", reply.errorName().toStdString());
        Print("message", reply.errorMessage().toStdString());
    } else {
        Print("error", "");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    int status = 2;
    if (args.size() == 4 && args[1] == QLatin1String("way")) {
        status = Way(args[2].toLongLong(), args[3] == QLatin1String("1"));
    } else if (args.size() == 3 && args[1] == QLatin1String("raw")) {
        status = Call(QStringLiteral("SetTime"), {args[2].toLongLong(), true, false});
    } else if (args.size() == 3 && args[1] == QLatin1String("timezone")) {
        status = Call(QStringLiteral("SetTimezone"), {args[2], false});
    } else if (args.size() == 3 && args[1] == QLatin1String("ntp")) {
        status = Call(QStringLiteral("SetNTP"), {args[2] == QLatin1String("1"), false});
    } else {
        static_cast<void>(std::fprintf(
            stderr, "usage: %s way GAP UNATTENDED | raw USEC | timezone ZONE | ntp 0|1\n",
            argv[0]));
    }
    static_cast<void>(std::fflush(stdout));
    return status;
}
