// The desktop's clock service, asked over a private bus that each test starts
// with a configuration of its own, where a stand-in for systemd-timedated
// records what it is asked and answers as it is told. Nothing here reaches
// the machine's system bus: the standard variable for it is pointed at a
// socket that does not exist before anything else runs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clockway.h"
#include "clock/directway.h"
#include "clock/helperway.h"
#include "clock/timedate.h"
#include "fetch/stepchain.h"
#include "support/fakeclock.h"

namespace {

// Before main(): no connection of this process may ever be the real one.
const bool kSystemBusFenced = [] {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/adjust-test/system_bus_socket", 1);
    return true;
}();

}  // namespace

namespace adjust {
namespace {

using Kind = StepResult::Kind;

// What the stand-in was asked.
struct SetTimeCall {
    qlonglong usec = 0;
    bool relative = true;
    bool interactive = false;
    bool interactionAllowed = false;  // the message's own flag
};

class StandInTimedate : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.timedate1")
    Q_PROPERTY(bool NTP READ NTP)

public:
    // How SetTime answers: empty succeeds, "silent" never answers, "held"
    // answers when AnswerHeld says, anything else is the name of the error to
    // answer with.
    void SetAnswer(const QString& errorName, const QString& text = {}) {
        QMutexLocker lock(&mutex_);
        errorName_ = errorName;
        errorText_ = text;
    }
    void SetNtp(bool on) {
        QMutexLocker lock(&mutex_);
        ntp_ = on;
    }
    std::vector<SetTimeCall> Calls() {
        QMutexLocker lock(&mutex_);
        return calls_;
    }
    // Answers the last held call with the error `errorName`.
    void AnswerHeld(const QString& errorName) {
        QMutexLocker lock(&mutex_);
        heldConnection_.send(held_.createErrorReply(errorName, QStringLiteral("late")));
    }
    bool NTP() {
        QMutexLocker lock(&mutex_);
        return ntp_;
    }

public slots:
    void SetTime(qlonglong usec, bool relative, bool interactive) {
        QMutexLocker lock(&mutex_);
        calls_.push_back(
            {usec, relative, interactive, message().isInteractiveAuthorizationAllowed()});
        if (errorName_ == QLatin1String("silent")) {
            setDelayedReply(true);
        } else if (errorName_ == QLatin1String("held")) {
            setDelayedReply(true);
            held_ = message();
            heldConnection_ = connection();
        } else if (!errorName_.isEmpty()) {
            sendErrorReply(errorName_, errorText_);
        }
    }

private:
    QMutex mutex_;
    QString errorName_, errorText_;
    bool ntp_ = false;
    std::vector<SetTimeCall> calls_;
    QDBusMessage held_;
    QDBusConnection heldConnection_{QString()};
};

// A message bus of the test's own, on a socket in a temporary folder, with
// no service activation.
class PrivateBus {
public:
    PrivateBus() {
        const QString config = dir_.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly)) {
            throw std::runtime_error("cannot write the bus configuration");
        }
        file.write(
            QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:path=%1</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n")
                .arg(dir_.filePath(QStringLiteral("bus")))
                .toUtf8());
        file.close();
        daemon_.setProgram(QStringLiteral(ADJUST_DBUS_DAEMON));
        daemon_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        daemon_.start();
        QElapsedTimer waited;
        waited.start();
        while (!daemon_.canReadLine() && waited.elapsed() < 10000 &&
               daemon_.state() != QProcess::NotRunning) {
            daemon_.waitForReadyRead(100);
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        if (address_.isEmpty()) {
            throw std::runtime_error("dbus-daemon gave no address: " +
                                     daemon_.readAllStandardError().toStdString());
        }
    }
    ~PrivateBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& Address() const { return address_; }

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
};

// Runs the event loop until `done` holds or `ms` have passed.
bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

class TimedateTest : public ::testing::Test {
protected:
    std::unique_ptr<PrivateBus> bus;
    QString serviceName, clientName;
    QThread serviceThread;
    StandInTimedate* standIn = nullptr;
    test::FakeClock clock;

    void SetUp() override {
        static int serial = 0;
        ++serial;
        serviceName = QStringLiteral("timedate-standin-%1").arg(serial);
        clientName = QStringLiteral("timedate-client-%1").arg(serial);
        ASSERT_NO_THROW(bus = std::make_unique<PrivateBus>());
        QDBusConnection service = QDBusConnection::connectToBus(bus->Address(), serviceName);
        ASSERT_TRUE(service.isConnected()) << service.lastError().message().toStdString();
        // The stand-in answers from a thread of its own, so that an
        // unattended step, which blocks this thread, still gets its answer.
        standIn = new StandInTimedate;
        standIn->moveToThread(&serviceThread);
        serviceThread.start();
        ASSERT_TRUE(service.registerObject(
            QStringLiteral("/org/freedesktop/timedate1"), standIn,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.timedate1")));
    }

    void TearDown() override {
        QDBusConnection::disconnectFromBus(clientName);
        QDBusConnection::disconnectFromBus(serviceName);
        serviceThread.quit();
        serviceThread.wait();
        delete standIn;
        bus.reset();
    }

    std::function<QDBusConnection()> Client() {
        return [this] { return QDBusConnection::connectToBus(bus->Address(), clientName); };
    }

    // One step of `gap` whole seconds, waited for (bounded) whatever the
    // mode; `before` tells whether the answer came before Step returned.
    StepResult Step(TimedateWay& way, long long gap, bool unattended, bool* before = nullptr) {
        std::optional<StepResult> result;
        way.Step({gap * 1'000'000, unattended}, [&result](StepResult r) { result = std::move(r); });
        if (before != nullptr) {
            *before = result.has_value();
        }
        EXPECT_TRUE(WaitUntil([&result] { return result.has_value(); })) << "no answer";
        return result.value_or(StepResult{});
    }
};

TEST_F(TimedateTest, AManualStepAsksWithPasswordAllowedAndIsAnsweredLater) {
    TimedateWay way(clock, Client());
    bool before = true;
    const StepResult result = Step(way, 30, false, &before);
    EXPECT_FALSE(before) << "a manual step must not block the window";
    EXPECT_EQ(result.kind, Kind::Set) << result.reason;
    const auto calls = standIn->Calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].usec, 30 * 1000000) << "the gap, as a change";
    EXPECT_TRUE(calls[0].relative) << "a late approval must not set a stale time";
    EXPECT_TRUE(calls[0].interactive);
    EXPECT_TRUE(calls[0].interactionAllowed);
    EXPECT_TRUE(clock.setCalls.empty());
}

TEST_F(TimedateTest, AnUnattendedStepAsksWithoutInteractionAndWaitsForTheAnswer) {
    TimedateWay way(clock, Client());
    bool before = false;
    const StepResult result = Step(way, -4, true, &before);
    EXPECT_TRUE(before) << "unattended, the answer is in before the program ends";
    EXPECT_EQ(result.kind, Kind::Set) << result.reason;
    const auto calls = standIn->Calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].usec, -4 * 1000000);
    EXPECT_TRUE(calls[0].relative);
    EXPECT_FALSE(calls[0].interactive);
    EXPECT_FALSE(calls[0].interactionAllowed);
}

TEST_F(TimedateTest, NamesEachRefusal) {
    struct Row {
        QString name, text;
        std::string reason;  // a part of it
        std::string advice;  // a part of it; empty: none
        bool namesAutoSync;
    };
    const Row rows[] = {
        {QStringLiteral("org.freedesktop.timedate1.AutomaticTimeSyncEnabled"),
         QStringLiteral("Automatic time synchronization is enabled"), "自動時刻同期が有効です",
         "timedatectl set-ntp false", true},
        {QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("denied"),
         "認可されませんでした (denied)", "", false},
        {QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"),
         QStringLiteral("needs a password"), "認可されませんでした (needs a password)", "", false},
        // The kernel's refusal, which timedated also names AccessDenied.
        {QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
         QStringLiteral("Failed to set local time: Operation not permitted"),
         "Failed to set local time: Operation not permitted", "", false},
        {QStringLiteral("org.example.Odd"), QStringLiteral("odd"), "org.example.Odd (odd)", "",
         false},
    };
    TimedateWay way(clock, Client());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        standIn->SetAnswer(row.name, row.text);
        for (const bool unattended : {true, false}) {
            const StepResult result = Step(way, 10, unattended);
            EXPECT_EQ(result.kind, Kind::Failed);
            EXPECT_NE(result.reason.find("systemd-timedated が拒否しました: " + row.reason),
                      std::string::npos)
                << result.reason;
            EXPECT_EQ(result.advice.empty(), row.advice.empty()) << result.advice;
            EXPECT_NE(result.advice.find(row.advice), std::string::npos) << result.advice;
            EXPECT_EQ(result.namesAutoSync, row.namesAutoSync);
        }
    }
}

TEST_F(TimedateTest, GivesUpWithinItsBoundWhenNoAnswerComes) {
    standIn->SetAnswer(QStringLiteral("silent"));
    TimedateWay::Waits waits;
    waits.unattendedMs = 300;
    waits.interactiveMs = 300;
    for (const bool unattended : {true, false}) {
        SCOPED_TRACE(unattended);
        TimedateWay way(clock, Client(), waits);  // a way sends nothing after a timeout
        QElapsedTimer took;
        took.start();
        const StepResult result = Step(way, 10, unattended);
        EXPECT_EQ(result.kind, Kind::Failed);
        EXPECT_EQ(result.reason, "systemd-timedated から応答がありません");
        EXPECT_GE(took.elapsed(), 250);
        EXPECT_LT(took.elapsed(), 4000);
    }
}

// A second step while the first is awaited would add its gap a second time
// once both are approved: it is not sent.
TEST_F(TimedateTest, SendsNoSecondStepWhileOneIsAwaited) {
    // The first is answered late, by a refusal: one given up without any
    // answer would hold off every later step too.
    standIn->SetAnswer(QStringLiteral("held"));
    TimedateWay::Waits waits;
    waits.interactiveMs = 5000;
    TimedateWay way(clock, Client(), waits);
    std::optional<StepResult> first;
    way.Step({10'000'000, false}, [&first](StepResult r) { first = std::move(r); });
    ASSERT_TRUE(WaitUntil([this] { return standIn->Calls().size() == 1; }));
    bool before = false;
    const StepResult second = Step(way, 10, false, &before);
    EXPECT_TRUE(before);
    EXPECT_EQ(second.kind, Kind::Failed);
    EXPECT_NE(second.reason.find("応答を待っています"), std::string::npos) << second.reason;
    EXPECT_EQ(standIn->Calls().size(), 1U);
    standIn->AnswerHeld(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
    ASSERT_TRUE(WaitUntil([&first] { return first.has_value(); }));
    EXPECT_FALSE(first->reason.empty());

    // Once the first has ended, the next is sent.
    standIn->SetAnswer({});
    EXPECT_EQ(Step(way, 10, false).kind, Kind::Set);
    EXPECT_EQ(standIn->Calls().size(), 2U);
}

// A step given up without an answer may still be approved and carried out
// (a password typed late), and a second one would then add its gap again:
// none is sent from the way (the program has one) after that, whatever the
// service would answer now. A refusal is an answer: the next step is sent.
TEST_F(TimedateTest, SendsNoStepAfterOneWasGivenUpWithoutAnAnswer) {
    TimedateWay::Waits waits;
    waits.unattendedMs = 300;
    waits.interactiveMs = 300;
    std::size_t sent = 0;
    for (const bool firstUnattended : {false, true}) {
        SCOPED_TRACE(firstUnattended ? "given up unattended" : "given up in manual use");
        TimedateWay way(clock, Client(), waits);
        standIn->SetAnswer(QStringLiteral("silent"));
        EXPECT_EQ(Step(way, 10, firstUnattended).reason, "systemd-timedated から応答がありません");
        ++sent;
        standIn->SetAnswer({});
        for (const bool unattended : {false, true}) {
            bool before = false;
            const StepResult again = Step(way, 10, unattended, &before);
            EXPECT_TRUE(before) << "nothing to wait for";
            EXPECT_EQ(again.kind, Kind::Failed);
            EXPECT_NE(again.reason.find("応答のないまま時間切れになり"), std::string::npos)
                << again.reason;
            EXPECT_NE(again.advice.find("起動し直して"), std::string::npos) << again.advice;
        }
        EXPECT_EQ(standIn->Calls().size(), sent) << "a second request went out";
    }

    TimedateWay way(clock, Client(), waits);
    standIn->SetAnswer(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"));
    EXPECT_EQ(Step(way, 10, false).kind, Kind::Failed);
    standIn->SetAnswer({});
    EXPECT_EQ(Step(way, 10, false).kind, Kind::Set);
    EXPECT_EQ(standIn->Calls().size(), sent + 2);
}

TEST_F(TimedateTest, GivesWayWhenTheServiceOrTheBusIsMissing) {
    // The bus is there, the service is not.
    ASSERT_TRUE(QDBusConnection::connectToBus(bus->Address(), serviceName)
                    .unregisterService(QStringLiteral("org.freedesktop.timedate1")));
    TimedateWay way(clock, Client());
    StepResult result = Step(way, 10, true);
    EXPECT_EQ(result.kind, Kind::TryNext);
    EXPECT_EQ(result.reason, "systemd-timedated がありません");

    // No bus at all: given up at once, and the probe says nothing is active.
    QTemporaryDir empty;
    const QString nowhere = QStringLiteral("unix:path=") + empty.filePath(QStringLiteral("none"));
    TimedateWay orphan(clock, [nowhere] {
        return QDBusConnection::connectToBus(nowhere, QStringLiteral("timedate-nowhere"));
    });
    bool before = false;
    result = Step(orphan, 10, false, &before);
    EXPECT_TRUE(before);
    EXPECT_EQ(result.kind, Kind::TryNext);
    EXPECT_EQ(result.reason, "systemd-timedated に接続できません");
    std::optional<bool> active;
    orphan.AutoSyncActive(false, [&active](bool a) { active = a; });
    EXPECT_EQ(active, std::optional<bool>(false));
    QDBusConnection::disconnectFromBus(QStringLiteral("timedate-nowhere"));
}

TEST_F(TimedateTest, ReadsWhetherSynchronisationIsActive) {
    TimedateWay way(clock, Client());
    for (const bool ntp : {true, false}) {
        standIn->SetNtp(ntp);
        for (const bool unattended : {true, false}) {
            SCOPED_TRACE(std::to_string(ntp) + (unattended ? " unattended" : " manual"));
            std::optional<bool> active;
            way.AutoSyncActive(unattended, [&active](bool a) { active = a; });
            EXPECT_EQ(active.has_value(), unattended) << "answered before returning";
            ASSERT_TRUE(WaitUntil([&active] { return active.has_value(); }));
            EXPECT_EQ(*active, ntp);
        }
    }
}

TEST_F(TimedateTest, TheChainEndsHereWithReasonsAndAdvice) {
    clock.refuseWith = EPERM;  // this process lacks CAP_SYS_TIME
    DirectWay direct(clock);
    HelperWay helper("/opt/adjust/adjust-settime", [](const std::string&, long long) {
        return HelperRun{ENOENT, false, 0, false, {}};
    });
    TimedateWay timedate(clock, Client());
    StepChain chain({&direct, &helper, &timedate}, &timedate);
    standIn->SetNtp(true);

    std::vector<std::string> lines;
    const auto record = [&lines](const std::string& line) { lines.push_back(line); };
    chain.StepBy({20'000'000, true}, record);
    EXPECT_EQ(lines, (std::vector<std::string>{kClockSetLine, kAutoSyncWarning}));

    lines.clear();
    standIn->SetAnswer(QStringLiteral("org.freedesktop.timedate1.AutomaticTimeSyncEnabled"));
    chain.StepBy({20'000'000, false}, record);
    ASSERT_TRUE(WaitUntil([&lines] { return !lines.empty(); }));
    WaitUntil([] { return false; }, 200);  // a warning would come now
    ASSERT_EQ(lines.size(), 1U) << "the refusal says it already: no warning";
    const std::string& line = lines[0];
    for (const char* part :
         {"時刻を合わせられませんでした: ", "CAP_SYS_TIME", "adjust-settime がありません",
          "自動時刻同期が有効です", "setcap cap_sys_time+ep /opt/adjust/adjust-settime",
          "timedatectl set-ntp false"}) {
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    EXPECT_EQ(standIn->Calls().size(), 2U);
    EXPECT_EQ(clock.setCalls.size(), 2U) << "the process itself tried first each time";
}

TEST_F(TimedateTest, TheProgramsBusIsTheOneTheStandardVariableNames) {
    ASSERT_TRUE(kSystemBusFenced);
    // The program asks QDBusConnection::systemBus(), which libdbus finds through
    // DBUS_SYSTEM_BUS_ADDRESS; here that names this test's bus. No other test
    // of this binary asks for the system bus, whose address libdbus reads once
    // per process: a repeat in the same process has nothing left to show.
    static bool asked = false;
    if (asked) {
        GTEST_SKIP() << "the system bus was already connected in this process";
    }
    asked = true;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->Address().toUtf8().constData(), 1);
    TimedateWay way(clock, [] { return QDBusConnection::systemBus(); });
    const StepResult result = Step(way, 7, true);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/adjust-test/system_bus_socket", 1);
    EXPECT_EQ(result.kind, Kind::Set) << result.reason;
    EXPECT_EQ(standIn->Calls().size(), 1U);
}

}  // namespace
}  // namespace adjust

#include "timedate_test.moc"
