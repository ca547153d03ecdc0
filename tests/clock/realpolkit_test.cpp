// What this project gives polkit (no rule at all, today: see README, "Who may
// set the clock") against Debian's own polkitd, with its JavaScript rules
// engine, and the real systemd-timedated, on the private bus of
// timedatedrig.h: a member of timeadj gets neither the time, nor the time
// zone, nor the synchronisation from polkit, whatever a rule before ours
// answers about the zone and the synchronisation. systemd's set-time implies
// those two, so polkitd asks about set-time after each; a rule that granted
// set-time would grant them too. Runs only through with_polkit_rules.sh,
// which puts the project's rules where polkitd reads rules, with one of its
// own that logs each question, gives this test a site rules folder that it
// may write (polkitd reloads on a change), and adds two accounts to the user
// database, in a private mount namespace: adjust-member, in the group
// timeadj, and adjust-other, outside it.
//
// What must stay true: timedated runs unprivileged under the clock shim, as
// in every test of timedatedrig.h, so a step that polkit allows is caught by
// the shim; no call here can change the time zone or the synchronisation of
// this machine, since timedated may write no file of it; the site rules are
// written only into the folder the script made for them.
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
    QStringList args;
    // What polkitd is asked, in order (actions of timedate1, "ACTION for USER").
    std::vector<std::string> asked;
};

// Rules of a site, sorted before any rule of ours (polkitd stops at the first
// rule that answers), in turn; each is a reload.
struct Site {
    const char* name;
    const char* rule;  // nullptr: none
    // timedated's refusal of the zone and the synchronisation: polkitd's
    // answer, never a failure after a grant (which a test cannot apply).
    const char* errorName;
    const char* message;
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(RealPolkit, NothingOfOursLetsTheGroupSetTheTimeZoneOrSynchronisation) {
    const char* siteFolder = std::getenv("ADJUST_TEST_POLKIT_SITE_RULES");
    if (std::getenv("ADJUST_TEST_POLKIT_RULES") == nullptr || siteFolder == nullptr) {
        GTEST_SKIP() << "runs through with_polkit_rules.sh";
    }
    ASSERT_TRUE(adjust::test::kSystemBusFenced);
    ASSERT_TRUE(QFile::exists(QString::fromLatin1(adjust::test::kPolkitd)))
        << adjust::test::kPolkitd << " is missing (the polkitd package)";
    const int member = Uid("adjust-member");
    const group* timeadj = getgrnam("timeadj");
    ASSERT_GT(member, 0);
    ASSERT_NE(timeadj, nullptr);
    const QString groups = QString::number(timeadj->gr_gid);
    const QString siteRule =
        QString::fromLocal8Bit(siteFolder) + QStringLiteral("/10-adjust-test-site.rules");

    const std::string failed = std::to_string(static_cast<int>(adjust::StepResult::Kind::Failed));
    const Case cases[] = {
        {.name = "a member steps the clock, unattended",
         .args = {QStringLiteral("way"), QStringLiteral("30"), QStringLiteral("1")},
         .asked = {"set-time for adjust-member"}},
        {.name = "a member asks for another time zone",
         .args = {QStringLiteral("timezone"), OtherZone()},
         .asked = {"set-timezone for adjust-member", "set-time for adjust-member"}},
        {.name = "a member asks for time synchronisation",
         .args = {QStringLiteral("ntp"), QStringLiteral("1")},
         .asked = {"set-ntp for adjust-member", "set-time for adjust-member"}},
        {.name = "a member steps the clock again",
         .args = {QStringLiteral("way"), QStringLiteral("15"), QStringLiteral("1")},
         .asked = {"set-time for adjust-member"}},
    };
    const char* const answerZoneAndSync =
        "polkit.addRule(function(action, subject) {\n"
        "    if ((action.id == 'org.freedesktop.timedate1.set-timezone' ||\n"
        "         action.id == 'org.freedesktop.timedate1.set-ntp') &&\n"
        "        subject.isInGroup('timeadj')) {\n"
        "        return polkit.Result.%1;\n"
        "    }\n"
        "});\n";
    const std::string askAdmin =
        QString::fromLatin1(answerZoneAndSync).arg(QStringLiteral("AUTH_ADMIN")).toStdString();
    const std::string refuse =
        QString::fromLatin1(answerZoneAndSync).arg(QStringLiteral("NO")).toStdString();
    const Site sites[] = {
        {.name = "no rule of a site",
         .rule = nullptr,
         .errorName = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
         .message = "Interactive authentication required."},
        {.name = "a site rule asks members for the administrator's password",
         .rule = askAdmin.c_str(),
         .errorName = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
         .message = "Interactive authentication required."},
        {.name = "a site rule refuses members",
         .rule = refuse.c_str(),
         .errorName = "org.freedesktop.DBus.Error.AccessDenied",
         .message = "Permission denied"},
    };

    Rig rig;
    ASSERT_NO_FATAL_FAILURE(rig.Start(/*kernelAllows=*/true, /*syncActive=*/false,
                                      /*polkit=*/true));
    const std::string loaded = "Finished loading, compiling and executing";
    std::size_t questionsBefore = 0;
    for (const Site& site : sites) {
        SCOPED_TRACE(site.name);
        if (site.rule != nullptr) {
            const std::size_t loads = Count(rig.PolkitOutput(), loaded);
            QFile file(siteRule);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(site.rule);
            file.close();
            // polkitd reloads all its rules when a folder changes.
            ASSERT_GT(Count(rig.WaitForPolkitOutput([&](const std::string& output) {
                          return Count(output, loaded) > loads;
                      }),
                            loaded),
                      loads)
                << "polkitd did not reload its rules: " << rig.PolkitOutput();
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto out = rig.RunClient(member, c.args, groups);
            const auto log = ReadShimLog(rig.clockLog);
            SCOPED_TRACE("polkitd wrote: " + rig.PolkitOutput());
            SCOPED_TRACE("timedated wrote: " + rig.Output());

            if (c.args.front() == QLatin1String("way")) {
                EXPECT_EQ(out["kind"], failed) << out["reason"];
                EXPECT_EQ(out["line"],
                          "時刻を合わせられませんでした: systemd-timedated が拒否しました: "
                          "認可されませんでした (Interactive authentication required.)");
            } else {
                // Refused by polkit, by whichever answer came first.
                EXPECT_EQ(out["error"], site.errorName) << out["message"];
                EXPECT_EQ(out["message"], site.message);
            }
            const std::vector<std::string> questions =
                QuestionsIn(rig.WaitForPolkitOutput([&](const std::string& output) {
                    return QuestionsIn(output).size() >= questionsBefore + c.asked.size();
                }));
            ASSERT_GE(questions.size(), questionsBefore);
            EXPECT_EQ(std::vector<std::string>(
                          questions.begin() + static_cast<long>(questionsBefore), questions.end()),
                      c.asked);
            questionsBefore = questions.size();
            EXPECT_TRUE(log.deltas.empty()) << log.lines;
        }
    }
}

}  // namespace
