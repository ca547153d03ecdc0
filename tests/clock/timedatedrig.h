// A private system bus with the real systemd-timedated on it, unprivileged
// and under the clock shim, for the tests that run it (realtimedated_test,
// and realpolkit_test, which adds Debian's polkitd): each Rig starts a
// private system-type bus, a stand-in for the service manager (which
// timedated asks whether a time synchronisation unit runs), and timedated
// itself as uid 65534 with no capability and the clock shim preloaded, so
// that whatever it is told it can never move this machine's clock. Clients
// run as unprivileged users too; all find the bus through
// DBUS_SYSTEM_BUS_ADDRESS.
//
// timedated is told which unit synchronises the time, systemd-timesyncd's,
// through SYSTEMD_TIMEDATED_NTP_SERVICES, which takes the place of the lists
// in ntp-units.d: only the systemd-timesyncd package installs such a list,
// and without one timedated knows no unit, never refuses a step for
// automatic synchronisation and answers set-ntp with NoNTPSupport. So the rig
// behaves alike on machines with and without that package, and no file of
// the machine's is needed or touched.
//
// What must stay true: timedated is checked to have the shim mapped, no
// capability and uid 65534 before anything asks it to set the time; every
// process started here is ended by its own id; every wait is bounded. After
// a step timedated also writes the hardware clock (RTC_SET_TIME), which the
// shim does not catch: the kernel refuses it without CAP_SYS_TIME, and the
// device is root's.
#pragma once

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
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock/clockway.h"

namespace adjust::test {

// Before main(): no connection of this process may ever be the real one.
inline const bool kSystemBusFenced = [] {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/adjust-test/system_bus_socket", 1);
    return true;
}();

inline constexpr const char* kTimedated = "/lib/systemd/systemd-timedated";
inline constexpr int kTimedatedUid = 65534;
inline constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
// Not in the user database: the system bus turns such a caller away.
inline constexpr int kUnknownUid = 65533;

// A uid the system bus knows (it reads the caller's groups) other than
// timedated's, so that timedated must ask polkit about it.
inline int OtherKnownUid() {
    const passwd* user = getpwnam("daemon");
    return user != nullptr && user->pw_uid != 0 && user->pw_uid != kTimedatedUid
               ? static_cast<int>(user->pw_uid)
               : -1;
}
inline const QString kSetpriv = QStringLiteral(ADJUST_SETPRIV);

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
inline void End(QProcess& process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

inline std::string ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// The deltas (target less the time of the call, in seconds) of the calls
// that the shim recorded as setting the time, and all its lines.
struct ShimLog {
    std::vector<long long> deltas;
    std::string lines;
};

inline ShimLog ReadShimLog(const QString& path) {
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
    QProcess bus, timedated, polkitd;
    std::string polkitOutput;  // read so far
    QThread managerThread;
    ServiceManagerStandIn* manager = nullptr;
    const QString connectionName = QStringLiteral("realtimedated-test");

    Rig() = default;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // `kernelAllows`: the shim in timedated reports success; `syncActive`:
    // the synchronisation unit runs; `polkit`: Debian's polkitd answers
    // timedated's questions, with the rules it finds where it reads them.
    void Start(bool kernelAllows, bool syncActive, bool polkit = false) {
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
        if (polkit) {
            ASSERT_NO_FATAL_FAILURE(StartPolkitd());
        }
        ASSERT_NO_FATAL_FAILURE(StartTimedated(kernelAllows));
    }

    ~Rig() {
        End(timedated);
        End(polkitd);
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
             QStringLiteral("SYSTEMD_TIMEDATED_NTP_SERVICES=systemd-timesyncd.service"),
             QStringLiteral("SYSTEMD_LOG_TARGET=console"), QString::fromLatin1(kTimedated)});
        timedated.setProcessChannelMode(QProcess::MergedChannels);
        timedated.start();
        ASSERT_TRUE(timedated.waitForStarted(5000));
        ASSERT_NO_FATAL_FAILURE(
            WaitForName(QStringLiteral("org.freedesktop.timedate1"), timedated));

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

    // Debian's polkitd on the bus. It must start as root, and becomes its
    // own user at once; it reads its rules from /etc/polkit-1/rules.d and
    // /usr/share/polkit-1/rules.d, and its rules' polkit.log() lines go to
    // its output.
    void StartPolkitd() {
        ASSERT_EQ(geteuid(), 0U) << "polkitd needs root to start";
        polkitd.setProgram(QString::fromLatin1(kPolkitd));
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
        polkitd.setProcessEnvironment(env);
        polkitd.setProcessChannelMode(QProcess::MergedChannels);
        polkitd.start();
        ASSERT_TRUE(polkitd.waitForStarted(5000));
        ASSERT_NO_FATAL_FAILURE(WaitForName(QStringLiteral("org.freedesktop.PolicyKit1"), polkitd));
    }

    // What polkitd wrote so far.
    std::string PolkitOutput() {
        polkitOutput += polkitd.readAll().toStdString();
        return polkitOutput;
    }

    // Waits a little for polkitd's output until `enough` says it holds what
    // is waited for; returns that output.
    std::string WaitForPolkitOutput(const std::function<bool(const std::string&)>& enough) {
        QElapsedTimer waited;
        waited.start();
        while (!enough(PolkitOutput()) && waited.elapsed() < 5000 &&
               polkitd.state() == QProcess::Running) {
            polkitd.waitForReadyRead(100);
        }
        return PolkitOutput();
    }

    void WaitForName(const QString& name, QProcess& owner) {
        QDBusConnectionInterface* names = Connection().interface();
        ASSERT_NE(names, nullptr);
        QElapsedTimer waited;
        waited.start();
        while (!names->isServiceRegistered(name) && waited.elapsed() < 10000 &&
               owner.state() == QProcess::Running) {
            QThread::msleep(50);
        }
        ASSERT_TRUE(names->isServiceRegistered(name))
            << name.toStdString() << " did not come up: " << owner.readAll().toStdString();
    }

    // Runs the client as `uid` (with the supplementary `groups`, a comma
    // list, when given) and returns its "key=value" lines.
    std::map<std::string, std::string> RunClient(int uid, const QStringList& args,
                                                 const QString& groups = {}) {
        QFile::remove(clockLog);
        QProcess process;
        process.setProgram(kSetpriv);
        QStringList all{QStringLiteral("--reuid=%1").arg(uid),
                        QStringLiteral("--regid=%1").arg(uid),
                        groups.isEmpty() ? QStringLiteral("--clear-groups")
                                         : QStringLiteral("--groups=") + groups,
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

}  // namespace adjust::test
