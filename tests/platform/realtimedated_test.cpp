// Our way of stepping the clock through systemd-timedated, against the real
// program of the systemd package rather than a stand-in: each case starts a
// private system-type bus, a stand-in for the service manager (which
// timedated asks whether a time synchronisation unit runs), and timedated
// itself as uid 65534 with no capability and the clock shim preloaded, so
// that whatever it is told it can never move this machine's clock. The
// client (realtimedated_client, running TimedateWay) runs as an unprivileged
// user too; both find the bus through DBUS_SYSTEM_BUS_ADDRESS.
//
// What must stay true: timedated is checked to have the shim mapped, no
// capability and uid 65534 before anything asks it to set the time; every
// process started here is ended by its own id; every wait is bounded. After
// a step timedated also writes the hardware clock (RTC_SET_TIME), which the
// shim does not catch: the kernel refuses it without CAP_SYS_TIME, and the
// device is root's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantMap>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clockway.h"

namespace {

// Before main(): no connection of this process may ever be the real one.
const bool kSystemBusFenced = [] {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/adjust-test/system_bus_socket", 1);
    return true;
}();

constexpr const char* kTimedated = "/lib/systemd/systemd-timedated";
constexpr int kTimedatedUid = 65534;
// Not in the user database: the system bus turns such a caller away.
constexpr int kUnknownUid = 65533;

// A uid the system bus knows (it reads the caller's groups) other than
// timedated's, so that timedated must ask polkit about it.
int OtherKnownUid() {
    const passwd* user = getpwnam("daemon");
    return user != nullptr && user->pw_uid != 0 && user->pw_uid != kTimedatedUid
               ? static_cast<int>(user->pw_uid)
               : -1;
}
const QString kSetpriv = QStringLiteral(ADJUST_SETPRIV);

// The service manager as far as timedated asks it: the properties of a unit
// (GetAll on the unit's object, any interface). Every unit reads as loaded;
// `active` makes it run and be enabled, which is what timedated takes for
// automatic synchronisation.
class ServiceManagerStandIn final : public QDBusVirtualObject {
public:
    void SetActive(bool active) {
        QMutexLocker lock(&mutex_);
        active_ = active;
    }
    QStringList Asked() {
        QMutexLocker lock(&mutex_);
        return asked_;
    }

    QString introspect(const QString& /*path*/) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        QMutexLocker lock(&mutex_);
        asked_.append(message.path() + QLatin1Char(' ') + message.member());
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.member() == QLatin1String("GetAll")) {
            QVariantMap properties;
            properties[QStringLiteral("LoadState")] = QStringLiteral("loaded");
            properties[QStringLiteral("ActiveState")] =
                active_ ? QStringLiteral("active") : QStringLiteral("inactive");
            properties[QStringLiteral("UnitFileState")] =
                active_ ? QStringLiteral("enabled") : QStringLiteral("disabled");
            connection.send(message.createReply(QVariant(properties)));
            return true;
        }
        connection.send(
            message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                     QStringLiteral("the stand-in knows only GetAll")));
        return true;
    }

private:
    QMutex mutex_;
    bool active_ = false;
    QStringList asked_;
};

// Ends a started process: SIGTERM to its id, then SIGKILL, each waited for.
void End(QProcess& process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

std::string ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// The deltas (target less the time of the call, in seconds) of the calls
// that the shim recorded as setting the time, and all its lines.
struct ShimLog {
    std::vector<long long> deltas;
    std::string lines;
};

ShimLog ReadShimLog(const QString& path) {
    ShimLog log;
    log.lines = ReadAll(path);
    for (const QString& line : QString::fromStdString(log.lines).split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(QLatin1String(" delta="));
        if (at >= 0) {
            log.deltas.push_back(line.mid(at + 7).section(QLatin1Char(' '), 0, 0).toLongLong());
        }
    }
    return log;
}

// One private bus with the service manager stand-in and timedated on it, all
// ended when it goes.
class Rig {
public:
    QTemporaryDir dir;
    QString shim, client, logs, clockLog, address;
    QProcess bus, timedated;
    QThread managerThread;
    ServiceManagerStandIn* manager = nullptr;
    const QString connectionName = QStringLiteral("realtimedated-test");

    Rig() = default;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // `kernelAllows`: the shim in timedated reports success; `syncActive`:
    // the synchronisation unit runs.
    void Start(bool kernelAllows, bool syncActive) {
        ASSERT_TRUE(dir.isValid());
        // Other users must reach the bus socket and run the copies here,
        // whatever the permissions of the build tree.
        ASSERT_EQ(chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
        shim = dir.filePath(QStringLiteral("clockshim.so"));
        client = dir.filePath(QStringLiteral("realtimedated_client"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(ADJUST_CLOCKSHIM), shim));
        ASSERT_TRUE(QFile::copy(QStringLiteral(ADJUST_REALTIMEDATED_CLIENT), client));
        for (const QString& file : {shim, client}) {
            ASSERT_EQ(chmod(file.toLocal8Bit().constData(), 0755), 0);
        }
        logs = dir.filePath(QStringLiteral("logs"));
        ASSERT_TRUE(QDir().mkdir(logs));
        ASSERT_EQ(chown(logs.toLocal8Bit().constData(), kTimedatedUid, kTimedatedUid), 0);
        clockLog = logs + QStringLiteral("/clock.log");
        ASSERT_NO_FATAL_FAILURE(StartBus());
        ASSERT_NO_FATAL_FAILURE(StartServiceManager(syncActive));
        ASSERT_NO_FATAL_FAILURE(StartTimedated(kernelAllows));
    }

    ~Rig() {
        End(timedated);
        QDBusConnection::disconnectFromBus(connectionName);
        if (managerThread.isRunning()) {
            managerThread.quit();
            managerThread.wait(5000);
        }
        delete manager;
        End(bus);
    }

    void StartBus() {
        const QString config = dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A system bus in its rules of delivery (replies are checked against
        // the policy), open to every user of this test.
        file.write(QStringLiteral(
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n<busconfig><type>system</type>"
                       "<listen>unix:path=%1</listen><auth>EXTERNAL</auth>"
                       "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                       "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                       "<allow send_type=\"method_call\"/></policy></busconfig>\n")
                       .arg(dir.filePath(QStringLiteral("bus")))
                       .toUtf8());
        file.close();
        bus.setProgram(QStringLiteral(ADJUST_DBUS_DAEMON));
        bus.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                          QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        bus.start();
        QElapsedTimer waited;
        waited.start();
        while (!bus.canReadLine() && waited.elapsed() < 10000 &&
               bus.state() != QProcess::NotRunning) {
            bus.waitForReadyRead(100);
        }
        address = QString::fromUtf8(bus.readLine()).trimmed();
        ASSERT_FALSE(address.isEmpty()) << bus.readAllStandardError().toStdString();
    }

    QDBusConnection Connection() { return QDBusConnection::connectToBus(address, connectionName); }

    // The stand-in answers from a thread of its own while this one waits for
    // the client to end.
    void StartServiceManager(bool syncActive) {
        manager = new ServiceManagerStandIn;
        manager->SetActive(syncActive);
        QDBusConnection connection = Connection();
        ASSERT_TRUE(connection.isConnected()) << connection.lastError().message().toStdString();
        ASSERT_TRUE(connection.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"),
                                                     manager, QDBusConnection::SubPath));
        manager->moveToThread(&managerThread);
        managerThread.start();
        ASSERT_TRUE(connection.registerService(QStringLiteral("org.freedesktop.systemd1")));
    }

    // Starts timedated and waits until it has its name; then checks that it
    // cannot set the clock before anyone asks it to.
    void StartTimedated(bool kernelAllows) {
        timedated.setProgram(kSetpriv);
        timedated.setArguments(
            {QStringLiteral("--reuid=%1").arg(kTimedatedUid),
             QStringLiteral("--regid=%1").arg(kTimedatedUid), QStringLiteral("--clear-groups"),
             QStringLiteral("--inh-caps=-all"), QStringLiteral("--bounding-set=-all"),
             QStringLiteral("--"), QStringLiteral("/usr/bin/env"), QStringLiteral("-i"),
             QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LD_PRELOAD=") + shim,
             QStringLiteral("ADJUST_TEST_CLOCK_LOG=") + clockLog,
             QStringLiteral("ADJUST_TEST_CLOCK_RESULT=") +
                 (kernelAllows ? QStringLiteral("ok") : QStringLiteral("refuse")),
             QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + address,
             QStringLiteral("SYSTEMD_LOG_TARGET=console"), QString::fromLatin1(kTimedated)});
        timedated.setProcessChannelMode(QProcess::MergedChannels);
        timedated.start();
        ASSERT_TRUE(timedated.waitForStarted(5000));
        QDBusConnectionInterface* names = Connection().interface();
        ASSERT_NE(names, nullptr);
        QElapsedTimer waited;
        waited.start();
        while (!names->isServiceRegistered(QStringLiteral("org.freedesktop.timedate1")) &&
               waited.elapsed() < 10000 && timedated.state() == QProcess::Running) {
            QThread::msleep(50);
        }
        ASSERT_TRUE(names->isServiceRegistered(QStringLiteral("org.freedesktop.timedate1")))
            << "timedated did not come up: " << timedated.readAll().toStdString();

        // setpriv and env exec it, so the process started is timedated itself.
        const QString proc = QStringLiteral("/proc/%1/").arg(timedated.processId());
        const std::string exe = QFile::symLinkTarget(proc + QStringLiteral("exe")).toStdString();
        ASSERT_NE(exe.find("systemd-timedated"), std::string::npos) << exe;
        ASSERT_NE(ReadAll(proc + QStringLiteral("maps")).find(shim.toStdString()),
                  std::string::npos)
            << "the clock shim is not loaded in timedated";
        const std::string status = ReadAll(proc + QStringLiteral("status"));
        ASSERT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
        ASSERT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
        ASSERT_NE(status.find("\nCapBnd:\t0000000000000000\n"), std::string::npos) << status;
    }

    // What timedated wrote so far (its log goes to the console).
    std::string Output() { return timedated.readAll().toStdString(); }

    // Runs the client as `uid` and returns its "key=value" lines.
    std::map<std::string, std::string> RunClient(int uid, const QStringList& args) {
        QFile::remove(clockLog);
        QProcess process;
        process.setProgram(kSetpriv);
        QStringList all{QStringLiteral("--reuid=%1").arg(uid),
                        QStringLiteral("--regid=%1").arg(uid),
                        QStringLiteral("--clear-groups"),
                        QStringLiteral("--inh-caps=-all"),
                        QStringLiteral("--bounding-set=-all"),
                        QStringLiteral("--"),
                        client};
        all.append(args);
        process.setArguments(all);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start();
        std::map<std::string, std::string> out;
        if (!process.waitForFinished(30000)) {
            End(process);
            ADD_FAILURE() << "the client did not end";
            return out;
        }
        const QString text = QString::fromUtf8(process.readAllStandardOutput());
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            out[line.section(QLatin1Char('='), 0, 0).toStdString()] =
                line.section(QLatin1Char('='), 1).toStdString();
        }
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return out;
    }
};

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
