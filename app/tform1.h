// The tool's one window. Its handlers are thin glue: the fetch lives in
// TimeRequest, the settings in the settings file routines, the run mode in
// ParseAutoOption; the window holds the live settings in its fields.
#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "fetch/adjustclock.h"
#include "fetch/fetchstate.h"
#include "fetch/measurement.h"
#include "fetch/runstatus.h"
#include "fetch/timerequest.h"
#include "net/clientsocket.h"
#include "net/proxylogin.h"
#include "platform/errorreport.h"
#include "platform/runlog.h"
#include "platform/ttimer.h"
#include "settings/setupfiles.h"

namespace Ui {
class TForm1;
}

namespace adjust {

class TypingLimit;
class DialogCredential;
class SecretServiceKeyring;

// What the window is given from outside.
struct FormServices {
    ClientSocket& socket;
    ClockService& clock;
    std::function<int()> dialupState;
    std::string programPath;             // the program file's full path
    std::vector<std::string> arguments;  // the command line as started
    // Asks the application to quit; by default QCoreApplication::exit(0),
    // which also ends an open error box's loop.
    std::function<void()> quit;
    // How the clock is stepped; by default only in this process, through
    // `clock`. Must outlive the window.
    ClockStepper* stepper = nullptr;
    // Where the settings are read and saved; by default the one file beside
    // the program.
    std::optional<SetupFiles> setupFiles;
    // A proxy's login after its 407: where a Basic login is looked for, in
    // order, before the window's dialog (loginDialog, which keeps a login in
    // `keyring` when asked), and Kerberos for Negotiate. With none of them a
    // 407 ends the fetch with a line that says so. All must outlive the
    // window.
    std::vector<CredentialSource*> proxyCredentials = {};
    SecretServiceKeyring* keyring = nullptr;
    NegotiateSource* negotiate = nullptr;
    bool loginDialog = false;
    // Makes a socket like `socket`, for a measurement's further sockets
    // (settings samples, url2..url5); without it, and without `stepper`,
    // every fetch is one fetch of the url on `socket`.
    std::function<std::unique_ptr<ClientSocket>()> makeSocket = nullptr;
};

class TForm1 : public QWidget, public FetchWindow {
    Q_OBJECT

public:
    explicit TForm1(FormServices services, QWidget* parent = nullptr);
    ~TForm1() override;

    // Event handlers.
    void FormCreate();
    void FormShow();
    void ProxyUseClick();
    void SaveSetupClick();
    void StartClick();
    void Timer1Timer();

    // FetchWindow.
    int LanType() const override;
    bool ProxyUse() const override;
    std::string ServerText() const override;
    std::string PortText() const override;
    std::string AdjustText() const override;
    RunLog& Log() override { return *runLog_; }
    void ProcessMessagesUntilDrawn() override;
    void CloseMainWindow() override;
    void EndedWithoutStep(const NoStepReason& reason) override;

    bool QuitPending() const { return quitPending_; }
    // The program's exit status: 0 in manual use; in unattended use what the
    // log's lines add up to (fetch/runstatus.h).
    int ExitStatus() const { return mode_.AutoState == 0 ? kExitClockSet : runStatus_; }
    const RunMode& Mode() const { return mode_; }
    const FetchState& State() const { return state_; }
    // The file the save writes.
    const std::string& SettingPath() const { return setupFiles_.user; }
    const QString& Title() const { return title_; }
    TTimer& Timer1() { return timer1_; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void CentreOnPrimaryScreen();

    std::unique_ptr<Ui::TForm1> ui_;
    FormServices services_;
    std::unique_ptr<RunLog> runLog_;
    TypingLimit* portLimit_ = nullptr;
    TTimer timer1_;
    QTimer recentre_;      // places the window again once its frame is known
    QTimer releaseCache_;  // empties Qt's pixmap cache after the first paint
    FetchState state_;
    RunMode mode_;
    TimeRequest request_;
    std::unique_ptr<DialogCredential> loginDialog_;
    std::unique_ptr<ChainedProxyLogin> proxyLogin_;
    // Several readings, or several servers: a measurement instead of the one
    // fetch of request_.
    std::unique_ptr<Measurement> measurement_;
    SetupFiles setupFiles_;
    QString title_;
    ErrorSink previousSink_;
    bool shown_ = false;
    bool painted_ = false;
    bool quitPending_ = false;
    int runStatus_ = kExitNoTime;
};

}  // namespace adjust
