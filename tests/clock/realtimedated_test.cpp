// Our way of stepping the clock through systemd-timedated, against the real
// program of the systemd package rather than a stand-in, on the private bus
// of timedatedrig.h; the client (realtimedated_client, running TimedateWay)
// runs as an unprivileged user too.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <cstdlib>
#include <string>

#include "clock/clockway.h"
#include "timedatedrig.h"

namespace {

using adjust::test::kSetpriv;
using adjust::test::kSystemBusFenced;
using adjust::test::kTimedated;
using adjust::test::kTimedatedUid;
using adjust::test::kUnknownUid;
using adjust::test::OtherKnownUid;
using adjust::test::ReadShimLog;
using adjust::test::Rig;
using adjust::test::ShimLog;

// Who calls timedated.
enum class Caller : unsigned char {
    Same,     // timedated's own uid, which it approves itself
    Other,    // another account: timedated asks polkit, which is not on the bus
    Unknown,  // a uid missing from the user database
};

struct Case {
    const char* name;
    // What timedated answers a bare SetTime (empty name: success).
    const char* errorName;
    const char* errorMessage;
    const char* line;  // the window's line for our way's answer, advice included
    long long gap;
    adjust::StepResult::Kind kind;  // our way's outcome
    Caller caller;
    bool kernelAllows;  // the shim in timedated reports success
    bool syncActive;    // the service manager says the synchronisation unit runs
    bool unattended;
    bool namesAutoSync;
    bool setsClock;  // timedated asks the (shimmed) kernel to set the clock
};

TEST(RealTimedated, AnswersAndOurLines) {
    using Kind = adjust::StepResult::Kind;
    ASSERT_TRUE(kSystemBusFenced);
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run timedated and the client as other users";
    }
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(kTimedated)))
        << kTimedated << " is missing (the systemd package)";
    ASSERT_FALSE(kSetpriv.isEmpty()) << "setpriv is needed to drop root";
    const int otherUid = OtherKnownUid();
    ASSERT_NE(otherUid, -1) << "no account \"daemon\" to call as another user";

    const Case cases[] = {
        {.name = "accepted, unattended",
         .errorName = "",
         .errorMessage = "",
         .line = "時刻を合わせました",
         .gap = 30,
         .kind = Kind::Set,
         .caller = Caller::Same,
         .kernelAllows = true,
         .syncActive = false,
         .unattended = true,
         .namesAutoSync = false,
         .setsClock = true},
        {.name = "accepted, manual, backwards",
         .errorName = "",
         .errorMessage = "",
         .line = "時刻を合わせました",
         .gap = -20,
         .kind = Kind::Set,
         .caller = Caller::Same,
         .kernelAllows = true,
         .syncActive = false,
         .unattended = false,
         .namesAutoSync = false,
         .setsClock = true},
        {.name = "the kernel refuses",
         .errorName = "org.freedesktop.DBus.Error.AccessDenied",
         .errorMessage = "Failed to set local time: Operation not permitted",
         .line = "時刻を合わせられませんでした: systemd-timedated が拒否しました: "
                 "Failed to set local time: Operation not permitted",
         .gap = 30,
         .kind = Kind::Failed,
         .caller = Caller::Same,
         .kernelAllows = false,
         .syncActive = false,
         .unattended = true,
         .namesAutoSync = false,
         .setsClock = true},
        {.name = "automatic synchronisation is on",
         .errorName = "org.freedesktop.timedate1.AutomaticTimeSyncEnabled",
         .errorMessage = "Automatic time synchronization is enabled",
         .line = "時刻を合わせられませんでした: systemd-timedated が拒否しました: "
                 "自動時刻同期が有効です。対処: 自動時刻同期を止めてください "
                 "(timedatectl set-ntp false)",
         .gap = 30,
         .kind = Kind::Failed,
         .caller = Caller::Same,
         .kernelAllows = true,
         .syncActive = true,
         .unattended = true,
         .namesAutoSync = true,
         .setsClock = false},
        // With no polkit on the bus timedated refuses any other caller the
        // same way, whether or not it allowed a password dialog.
        {.name = "another user, no polkit, manual",
         .errorName = "org.freedesktop.DBus.Error.AccessDenied",
         .errorMessage = "Permission denied",
         .line = "時刻を合わせられませんでした: systemd-timedated が拒否しました: "
                 "認可されませんでした (Permission denied)",
         .gap = 30,
         .kind = Kind::Failed,
         .caller = Caller::Other,
         .kernelAllows = true,
         .syncActive = false,
         .unattended = false,
         .namesAutoSync = false,
         .setsClock = false},
        {.name = "another user, no polkit, unattended",
         .errorName = "org.freedesktop.DBus.Error.AccessDenied",
         .errorMessage = "Permission denied",
         .line = "時刻を合わせられませんでした: systemd-timedated が拒否しました: "
                 "認可されませんでした (Permission denied)",
         .gap = 30,
         .kind = Kind::Failed,
         .caller = Caller::Other,
         .kernelAllows = true,
         .syncActive = false,
         .unattended = true,
         .namesAutoSync = false,
         .setsClock = false},
        // Never reaches timedated: the system bus closes the connection of a
        // uid it cannot look up, and the call fails in the client's library.
        {.name = "a user the bus does not know",
         .errorName = "org.freedesktop.DBus.Error.Disconnected",
         .errorMessage = "Not connected to D-Bus server",
         .line = "時刻を合わせられませんでした: systemd-timedated に接続できません",
         .gap = 30,
         .kind = Kind::TryNext,
         .caller = Caller::Unknown,
         .kernelAllows = true,
         .syncActive = false,
         .unattended = true,
         .namesAutoSync = false,
         .setsClock = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int uid = c.caller == Caller::Unknown ? kUnknownUid
                        : c.caller == Caller::Other ? otherUid
                                                    : kTimedatedUid;
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(rig.Start(c.kernelAllows, c.syncActive));

        auto raw = rig.RunClient(uid, {QStringLiteral("raw"), QString::number(c.gap * 1000000)});
        const ShimLog rawLog = ReadShimLog(rig.clockLog);
        auto way = rig.RunClient(uid, {QStringLiteral("way"), QString::number(c.gap),
                                       c.unattended ? QStringLiteral("1") : QStringLiteral("0")});
        const ShimLog wayLog = ReadShimLog(rig.clockLog);
        SCOPED_TRACE("timedated wrote: " + rig.Output());

        EXPECT_EQ(raw["error"], c.errorName);
        EXPECT_EQ(raw["message"], c.errorMessage);
        EXPECT_EQ(way["kind"], std::to_string(static_cast<int>(c.kind))) << way["reason"];
        EXPECT_EQ(way["line"], c.line);
        EXPECT_EQ(way["autosync"], c.namesAutoSync ? "1" : "0");
        if (c.caller != Caller::Unknown) {
            // The NTP property, read from the same unit states.
            EXPECT_EQ(way["probe"], c.syncActive ? "1" : "0");
        }
        // Each SetTime that got through asked the kernel once, for the gap
        // from the moment it was carried out (whole seconds of the shim's
        // log, hence the second either side).
        for (const ShimLog* log : {&rawLog, &wayLog}) {
            ASSERT_EQ(log->deltas.size(), c.setsClock ? 1U : 0U) << log->lines;
            if (c.setsClock) {
                EXPECT_NE(log->lines.find("clock_settime clock=0 "), std::string::npos)
                    << log->lines;
                EXPECT_LE(std::llabs(log->deltas[0] - c.gap), 1) << log->lines;
            }
        }
    }
}

}  // namespace
