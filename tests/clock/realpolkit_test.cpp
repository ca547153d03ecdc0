// The polkit rule of contrib/ (the one the package installs) against Debian's
// own polkitd, with its JavaScript rules engine, and the real
// systemd-timedated, on the private bus of timedatedrig.h. Runs only through
// with_polkit_rules.sh, which puts the rule where polkitd reads rules, with
// one of its own that logs each question, and adds two accounts to the user
// database, in a private mount namespace: adjust-member, in the group
// timeadj, and adjust-other, outside it.
//
// What must stay true: timedated runs unprivileged under the clock shim, as
// in every test of timedatedrig.h, so a step that polkit allows is caught by
// the shim; no call here can change the time zone or the synchronisation of
// this machine, since timedated may write no file of it.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock/clockway.h"
#include "timedatedrig.h"

namespace {

using adjust::test::ReadShimLog;
using adjust::test::Rig;

// A zone that is not this machine's, so that timedated must ask polkit
// (it answers a request for the zone it has at once).
QString OtherZone() {
    const QString current = QFile::symLinkTarget(QStringLiteral("/etc/localtime"));
    return current.endsWith(QLatin1String("/Asia/Tokyo")) ? QStringLiteral("Europe/Paris")
                                                          : QStringLiteral("Asia/Tokyo");
}

int Uid(const char* name) {
    const passwd* user = getpwnam(name);
    return user != nullptr ? static_cast<int>(user->pw_uid) : -1;
}

// The questions polkitd was asked, as the test's logging rule writes them:
// "ACTION for USER", in order.
std::vector<std::string> QuestionsIn(const std::string& output) {
    std::vector<std::string> questions;
    const std::string mark = "adjust-test: org.freedesktop.timedate1.";
    for (std::size_t at = output.find(mark); at != std::string::npos;
         at = output.find(mark, at + 1)) {
        const std::size_t start = at + mark.size();
        questions.push_back(output.substr(start, output.find(';', start) - start));
    }
    return questions;
}

struct Case {
    const char* name;
    const char* user;
    QStringList args;
    // What polkitd is asked, in order (actions of timedate1, "ACTION for USER").
    std::vector<std::string> asked;
    const char* errorName;  // of a bare call (empty: allowed)
    const char* kind;       // of our way's step, for "way" calls
    const char* line;       // the window's line, for "way" calls
    long long gap;          // the step the shim caught (0: none)
};

TEST(RealPolkit, TheGroupMaySetTheTimeWithoutAPasswordAndNothingElse) {
    if (std::getenv("ADJUST_TEST_POLKIT_RULES") == nullptr) {
        GTEST_SKIP() << "runs through with_polkit_rules.sh";
    }
    ASSERT_TRUE(adjust::test::kSystemBusFenced);
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(adjust::test::kPolkitd)))
        << adjust::test::kPolkitd << " is missing (the polkitd package)";
    const int member = Uid("adjust-member");
    const int other = Uid("adjust-other");
    const group* timeadj = getgrnam("timeadj");
    ASSERT_GT(member, 0);
    ASSERT_GT(other, 0);
    ASSERT_NE(timeadj, nullptr);
    const QString groups = QString::number(timeadj->gr_gid);

    const std::string set = std::to_string(static_cast<int>(adjust::StepResult::Kind::Set));
    const std::string failed = std::to_string(static_cast<int>(adjust::StepResult::Kind::Failed));
    const Case cases[] = {
        {.name = "a member, unattended",
         .user = "adjust-member",
         .args = {QStringLiteral("way"), QStringLiteral("30"), QStringLiteral("1")},
         .asked = {"set-time for adjust-member"},
         .errorName = "",
         .kind = set.c_str(),
         .line = "時刻を合わせました",
         .gap = 30},
        // No password is asked even where one could be given.
        {.name = "a member, manual, backwards",
         .user = "adjust-member",
         .args = {QStringLiteral("way"), QStringLiteral("-20"), QStringLiteral("0")},
         .asked = {"set-time for adjust-member"},
         .errorName = "",
         .kind = set.c_str(),
         .line = "時刻を合わせました",
         .gap = -20},
        {.name = "another user, unattended",
         .user = "adjust-other",
         .args = {QStringLiteral("way"), QStringLiteral("30"), QStringLiteral("1")},
         .asked = {"set-time for adjust-other"},
         .errorName = "",
         .kind = failed.c_str(),
         .line = "時刻を合わせられませんでした: systemd-timedated が拒否しました: "
                 "認可されませんでした (Interactive authentication required.)",
         .gap = 0},
        // systemd's set-time implies these two: polkitd asks about set-time
        // too, which the rule must not grant then.
        {.name = "a member asks for another time zone",
         .user = "adjust-member",
         .args = {QStringLiteral("timezone"), OtherZone()},
         .asked = {"set-timezone for adjust-member", "set-time for adjust-member"},
         .errorName = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
         .kind = "",
         .line = "",
         .gap = 0},
        {.name = "a member asks for time synchronisation",
         .user = "adjust-member",
         .args = {QStringLiteral("ntp"), QStringLiteral("1")},
         .asked = {"set-ntp for adjust-member", "set-time for adjust-member"},
         .errorName = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
         .kind = "",
         .line = "",
         .gap = 0},
        // Those refusals leave nothing behind for the next step.
        {.name = "a member, unattended, again",
         .user = "adjust-member",
         .args = {QStringLiteral("way"), QStringLiteral("15"), QStringLiteral("1")},
         .asked = {"set-time for adjust-member"},
         .errorName = "",
         .kind = set.c_str(),
         .line = "時刻を合わせました",
         .gap = 15},
    };

    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start(/*kernelAllows=*/true, /*syncActive=*/false,
                                      /*polkit=*/true));
    std::size_t questionsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool isMember = std::string(c.user) == "adjust-member";
        auto out = rig.RunClient(isMember ? member : other, c.args, isMember ? groups : QString());
        const auto log = ReadShimLog(rig.clockLog);
        SCOPED_TRACE("polkitd wrote: " + rig.PolkitOutput());
        SCOPED_TRACE("timedated wrote: " + rig.Output());

        if (c.args.front() == QLatin1String("way")) {
            EXPECT_EQ(out["kind"], c.kind) << out["reason"];
            EXPECT_EQ(out["line"], c.line);
        } else {
            EXPECT_EQ(out["error"], c.errorName) << out["message"];
        }
        // What polkitd was asked, by timedated, for this call.
        const std::vector<std::string> questions =
            QuestionsIn(rig.WaitForPolkitOutput([&](const std::string& output) {
                return QuestionsIn(output).size() >= questionsBefore + c.asked.size();
            }));
        ASSERT_GE(questions.size(), questionsBefore);
        EXPECT_EQ(std::vector<std::string>(questions.begin() + static_cast<long>(questionsBefore),
                                           questions.end()),
                  c.asked);
        questionsBefore = questions.size();
        ASSERT_EQ(log.deltas.size(), c.gap != 0 ? 1U : 0U) << log.lines;
        if (c.gap != 0) {
            EXPECT_NE(log.lines.find("clock_settime clock=0 "), std::string::npos) << log.lines;
            EXPECT_LE(std::llabs(log.deltas[0] - c.gap), 1) << log.lines;
        }
    }
}

}  // namespace
