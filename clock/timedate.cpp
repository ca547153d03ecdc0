/*
 * Steps the clock through a relative SetTime call to systemd-timedated on D-Bus, and asks the same
 * service whether automatic synchronisation is on. Both requests share one wait routine, which
 * blocks for an unattended run and otherwise answers from the event loop. The D-Bus error name of
 * a step's reply decides between success, a final failure and trying the next way. Two flags carry
 * over between steps, so that a relative change still under way, or given up without an answer, is
 * not sent a second time.
 */
#include "clock/timedate.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QStringList>
#include <utility>

#include "platform/utf8.h"

namespace adjust {

namespace {

const QString kService = QStringLiteral("org.freedesktop.timedate1");
const QString kPath = QStringLiteral("/org/freedesktop/timedate1");
const QString kInterface = QStringLiteral("org.freedesktop.timedate1");

constexpr const char* kName = "systemd-timedated";

bool OneOf(const QString& name, const QStringList& names) {
    return names.contains(name);
}

// The call was given up without an answer: it may still be carried out.
bool IsNoAnswer(const QString& errorName) {
    return OneOf(errorName, {QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                             QStringLiteral("org.freedesktop.DBus.Error.Timeout"),
                             QStringLiteral("org.freedesktop.DBus.Error.TimedOut")});
}

// Hands a pending call's end to `finish`: before returning when `wait`, else
// from the event loop, through a watcher owned by `owner` (so nothing is
// called once the owner is gone).
void WhenFinished(QDBusPendingCall pending, bool wait, QObject* owner,
                  std::function<void(const QDBusPendingCall&)> finish) {
    if (wait) {
        // Blocks this thread; the timeout given to asyncCall bounds the wait.
        pending.waitForFinished();
        finish(pending);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(pending, owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                     [watcher, finish = std::move(finish)] {
                         // Deletion is left to the event loop because the watcher is still
                         // emitting its signal here and the next line still reads it.
                         watcher->deleteLater();
                         finish(*watcher);
                     });
}

}  // namespace

TimedateWay::TimedateWay(ClockService& /*clock*/, std::function<QDBusConnection()> bus, Waits waits,
                         QObject* parent)
    : QObject(parent), bus_(std::move(bus)), waits_(waits) {}

// An empty `errorName` stands for success. The order of the tests matters: an AccessDenied whose
// message starts with "Failed to set" must be caught before the authorisation group, or a kernel
// refusal would be reported as a missing authorisation. A name in none of the groups ends as a
// final failure that quotes it.
StepResult TimedateWay::ResultOf(const QString& errorName, const QString& errorMessage) {
    const std::string refused = std::string(kName) + " が拒否しました: ";
    if (errorName.isEmpty()) {
        return StepResult::Set();
    }
    if (errorName == QLatin1String("org.freedesktop.timedate1.AutomaticTimeSyncEnabled")) {
        return StepResult::Failed(refused + "自動時刻同期が有効です",
                                  "自動時刻同期を止めてください (timedatectl set-ntp false)", true);
    }
    // timedated answers a refusal of the kernel itself as AccessDenied too,
    // with its own message; that is no question of authorisation, and the
    // line says what it said.
    if (errorMessage.startsWith(QLatin1String("Failed to set"))) {
        return StepResult::Failed(refused + ToUtf8(errorMessage));
    }
    if (OneOf(errorName,
              {QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
               QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
               QStringLiteral("org.freedesktop.PolicyKit1.Error.NotAuthorized"),
               QStringLiteral("org.freedesktop.PolicyKit1.Error.Cancelled")})) {
        std::string reason = refused + "認可されませんでした";
        if (!errorMessage.isEmpty()) {
            reason += " (" + ToUtf8(errorMessage) + ")";
        }
        return StepResult::Failed(reason);
    }
    // Of all the errors sorted here, only this group lets the next way be tried.
    if (OneOf(errorName, {QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
                          QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"),
                          QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
                          QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
                          QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                          QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                          QStringLiteral("org.freedesktop.DBus.Error.NoServer")})) {
        return StepResult::TryNext(std::string(kName) + " がありません");
    }
    if (IsNoAnswer(errorName)) {
        // The call may still be carried out (a password typed late); being
        // relative, it then moves the clock by the gap, never to a stale time.
        return StepResult::Failed(std::string(kName) + " から応答がありません");
    }
    std::string reason = refused + ToUtf8(errorName);
    if (!errorMessage.isEmpty()) {
        reason += " (" + ToUtf8(errorMessage) + ")";
    }
    return StepResult::Failed(reason);
}

void TimedateWay::Step(const StepRequest& request, StepDone done) {
    QDBusConnection bus = bus_();
    // Nothing has been sent yet, so another way can take over without the clock being moved twice.
    if (!bus.isConnected()) {
        done(StepResult::TryNext(std::string(kName) + " に接続できません"));
        return;
    }
    // An attended step returns before its reply, so another can be asked for meanwhile. With a gap
    // of 5 s, two relative calls of +5 s would move the clock by 10 s.
    if (pending_) {
        done(StepResult::Failed(std::string(kName) + " への前の時刻合わせの応答を待っています"));
        return;
    }
    if (unanswered_) {
        done(StepResult::Failed(
            std::string(kName) + " への前の時刻合わせは応答のないまま時間切れになり、"
                                 "後から実行されることがあるため、二重に合わせないよう送りません",
            "時計を確かめてから、プログラムを起動し直してください"));
        return;
    }
    // Relative: timedated adds it to the clock when it carries the call out.
    const qlonglong change = request.offsetMicros;
    const bool interactive = !request.unattended;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("SetTime"));
    // SetTime expects this order and these types: a 64-bit count of microseconds, the relative
    // flag, the interactive flag.
    call << change << true << interactive;
    // The message header carries the same permission as the last argument; an unattended run has
    // nobody to answer an authorisation prompt.
    call.setInteractiveAuthorizationAllowed(interactive);
    const int timeout = interactive ? waits_.interactiveMs : waits_.unattendedMs;
    // Must be set before the call goes out: in an unattended run the callback below runs inside
    // WhenFinished, and setting the flag afterwards would leave it true and block later steps.
    pending_ = true;
    // With this object as the owner, the captured `this` cannot dangle: once the object is gone a
    // late reply calls nothing, `done` included.
    WhenFinished(bus.asyncCall(call, timeout), request.unattended, this,
                 [this, done = std::move(done)](const QDBusPendingCall& finished) {
                     // Cleared before `done` runs, so that a step started from within `done` is
                     // not turned away as still pending.
                     pending_ = false;
                     const QDBusError error = finished.error();
                     // Once true it stays true, whatever later replies say, since the lost call
                     // may still take effect at an unknown time.
                     unanswered_ = unanswered_ || (finished.isError() && IsNoAnswer(error.name()));
                     done(ResultOf(finished.isError() ? error.name() : QString(), error.message()));
                 });
}

void TimedateWay::AutoSyncActive(bool unattended, std::function<void(bool active)> answer) {
    QDBusConnection bus = bus_();
    if (!bus.isConnected()) {
        answer(false);
        return;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kInterface << QStringLiteral("NTP");
    const int timeout = unattended ? waits_.unattendedProbeMs : waits_.probeMs;
    WhenFinished(
        bus.asyncCall(get, timeout), unattended, this,
        [answer = std::move(answer)](const QDBusPendingCall& finished) {
            const QDBusPendingReply<QDBusVariant> reply = finished;
            // False covers more than "off": an error, a timeout or a reply of another type also
            // counts as not active.
            answer(reply.isValid() && !reply.isError() && reply.value().variant().toBool());
        });
}

}  // namespace adjust
