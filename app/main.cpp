// Program entry: the window, its socket and clock, and the message loop.
#include <QApplication>
#include <QDBusConnection>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/automode.h"
#include "app/formsupport.h"
#include "app/keyring.h"
#include "app/tform1.h"
#include "clock/clock.h"
#include "clock/helperwatch.h"
#include "clock/helperway.h"
#include "clock/kernelsync.h"
#include "clock/timedate.h"
#include "dialup/dialupstate.h"
#include "fetch/runstatus.h"
#include "fetch/stepchain.h"
#include "net/negotiate.h"
#include "net/proxylogin.h"
#include "net/tlsclientsocket.h"
#include "net/tlsmodule.h"
#include "platform/errorreport.h"
#include "platform/terminaltext.h"
#include "settings/setupfiles.h"

// A sanitized build checks for leaks at the end of main() (below).
#if defined(__SANITIZE_ADDRESS__)
#define ADJUST_LEAK_CHECK_IN_MAIN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADJUST_LEAK_CHECK_IN_MAIN 1
#endif
#endif
#ifdef ADJUST_LEAK_CHECK_IN_MAIN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Set by the build for a system-wide install (ADJUST_SYSTEM_INSTALL): the
// administrator's settings file under the user's own, and the helper in its
// library folder. Empty otherwise: the settings file and the helper beside
// the program.
constexpr char kSystemSettingsFile[] = ADJUST_SYSTEM_SETTINGS_FILE;
constexpr char kInstalledHelper[] = ADJUST_INSTALLED_SETTIME;
// The program's library folder, which holds the TLS module once installed:
// a full path in a system-wide install, else relative to the program's folder.
constexpr char kTlsModuleFolder[] = ADJUST_TLS_MODULE_FOLDER;

}  // namespace

namespace {

QtMessageHandler qtHandler = nullptr;

// An unattended run's standard error is its journal: our own lines and the
// error box's texts, and not the platform's chatter on every run.
void KeepPlatformChatterOut(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
    const char* category = context.category != nullptr ? context.category : "default";
    if (adjust::IsPlatformChatter(type == QtCriticalMsg || type == QtFatalMsg, category,
                                  message.toStdString())) {
        return;
    }
    if (qtHandler != nullptr) {
        qtHandler(type, context, message);
    }
}

// Without a display (cron, a timer) an unattended run takes the offscreen
// platform instead of aborting for want of one.
void PrepareUnattendedRun() {
    if (const auto platform =
            adjust::UnattendedPlatform(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                       std::getenv("WAYLAND_DISPLAY"))) {
        qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*platform));
    }
    qtHandler = qInstallMessageHandler(KeepPlatformChatterOut);
}

// In a sanitized build, the leak check runs once everything the tool made is
// gone but Qt is still whole, and not at exit. At exit it races the end of
// Qt's D-Bus thread (started once a step reached systemd-timedated): the
// thread's own data, released only by that thread as it ends, can be held by
// nothing the check sees for a moment, and is reported as leaked. Once run
// here, the check at exit is off.
void CheckLeaksWhileQtIsWhole() {
#ifdef ADJUST_LEAK_CHECK_IN_MAIN
    __lsan_do_leak_check();
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // The command line as started, before Qt takes out options of its own.
    const std::vector<std::string> arguments(argv, argv + argc);
    if (adjust::IsUnattended(arguments)) {
        PrepareUnattendedRun();
    } else if (adjust::NamesNoDisplay(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                                      std::getenv("WAYLAND_DISPLAY"))) {
        // Qt would abort for want of a display; the offscreen platform would
        // run a window nobody can see or close.
        adjust::WriteTerminalLine(stderr, adjust::kNoDisplayLine);
        return adjust::kNoDisplayStatus;
    }
    QApplication app(argc, argv);
    adjust::ApplyFormFont();
    // Manual use ends with 0 whatever happened; an unattended run with the
    // status of its outcome (fetch/runstatus.h).
    int status = adjust::kExitClockSet;
    try {
        const std::string programPath = QCoreApplication::applicationFilePath().toStdString();
        adjust::SystemClock clock;
        // The ways of setting the clock, in the order they are tried: this
        // process (root, or a service granting CAP_SYS_TIME), the helper
        // (beside the program, or where a system-wide install puts it), then
        // systemd-timedated. The bus is connected only when a step gets that
        // far.
        adjust::DirectWay direct(clock);
        // A manual step runs the helper from the event loop: the window never
        // waits for it. An unattended one waits, bounded, before it ends.
        const std::string helperPath = kInstalledHelper[0] == '\0'
                                           ? adjust::HelperPathFor(programPath)
                                           : std::string(kInstalledHelper);
        adjust::HelperWay helper(helperPath, nullptr,
                                 [&app](const std::string& path, long long offsetMs,
                                        std::function<void(adjust::HelperRun)> finished) {
                                     adjust::WatchSetTimeHelper(path, offsetMs,
                                                                adjust::HelperWay::kTimeoutMs, &app,
                                                                std::move(finished));
                                 });
        adjust::TimedateWay timedate(clock, [] { return QDBusConnection::systemBus(); });
        // Whether a step would be undone: the kernel's own state first, which
        // a sandboxed service can read too, then timedated's NTP setting.
        adjust::KernelSyncProbe sync(nullptr, &timedate);
        adjust::StepChain stepper({&direct, &helper, &timedate}, &sync);
        // OpenSSL is loaded with the TLS module on the first https:// fetch.
        adjust::TlsModule tls(adjust::TlsModulePlaces(programPath, kTlsModuleFolder));
        adjust::TlsClientSocket socket(tls);
        std::optional<adjust::SetupFiles> setupFiles;
        if (kSystemSettingsFile[0] != '\0') {
            setupFiles = adjust::UserSetupFilesOfThisUser(kSystemSettingsFile);
        }
        // A proxy's login: the service's credential, the keyring, and in the
        // window a dialog; Kerberos through libgssapi_krb5, loaded only when
        // a proxy asks for Negotiate.
        const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
        adjust::FileCredential credentialFile(credentials != nullptr ? credentials : "");
        adjust::SecretServiceKeyring keyring([] { return QDBusConnection::sessionBus(); });
        adjust::GssapiNegotiate kerberos;
        adjust::TForm1 form({socket,
                             clock,
                             [] { return adjust::GetDialupState(); },
                             programPath,
                             arguments,
                             nullptr,
                             &stepper,
                             std::move(setupFiles),
                             {&credentialFile, &keyring},
                             &keyring,
                             &kerberos,
                             !adjust::IsUnattended(arguments),
                             [&tls] { return std::make_unique<adjust::TlsClientSocket>(tls); }});
        if (!form.QuitPending()) {
            form.show();
            QApplication::exec();
        }
        status = form.ExitStatus();
    } catch (const std::exception& e) {
        adjust::ReportError(e.what());
        // An error before a time was read.
        if (adjust::IsUnattended(arguments)) {
            status = adjust::kExitNoTime;
        }
    }
    CheckLeaksWhileQtIsWhole();
    return status;
}
