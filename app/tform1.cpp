#include "app/tform1.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QListWidget>
#include <QPixmapCache>
#include <QScreen>
#include <QShowEvent>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/automode.h"
#include "app/errorbox.h"
#include "app/formsupport.h"
#include "app/logindialog.h"
#include "app/loglist.h"
#include "platform/exception.h"
#include "platform/terminaltext.h"
#include "platform/utf8.h"
#include "settings/setup.h"
#include "ui_tform1.h"

namespace adjust {

namespace {

// The error box of a failed save; the file's path and the reason follow.
constexpr const char* kSaveFailedText = "設定を保存できませんでした: ";
constexpr int kPortTypingLimit = 5;

// The lines of the list box. Each line also goes to standard output, so an
// unattended run from a scheduler leaves its log in the journal.
class ListBoxLog final : public RunLog {
public:
    ListBoxLog(QListWidget* list, int& status) : list_(list), status_(status) {}
    void Clear() override { list_->clear(); }
    void Append(const std::string& line) override {
        status_ = StatusAfterLine(status_, line);
        // Bytes that are not UTF-8 show as the replacement character.
        AppendLogLine(list_, FromUtf8(line));
        // The window's log is the record; a closed standard output loses
        // nothing the user sees.
        WriteTerminalLine(stdout, line);
    }

private:
    QListWidget* list_;
    int& status_;
};

}  // namespace

TForm1::TForm1(FormServices services, QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::TForm1>()),
      services_(std::move(services)),
      request_(state_, services_.socket, *this, services_.clock, services_.dialupState, mode_,
               services_.stepper) {
    if (!services_.quit) {
        services_.quit = [] { QCoreApplication::exit(0); };
    }
    ui_->setupUi(this);
    runLog_ = std::make_unique<ListBoxLog>(ui_->ListBox1, runStatus_);
    title_ = ApplicationTitle(services_.programPath);

    // The form's look beyond what the form definition can say.
    setWindowIcon(AppIcon());
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    // Group box captions sit on the frame line.
    auto* captionOnLine = new CaptionOnLineStyle();
    captionOnLine->setParent(this);
    ui_->LanType->setStyle(captionOnLine);
    ui_->GroupBox1->setStyle(captionOnLine);
    // Captions keep their place and take the room they need.
    for (QLabel* label : {ui_->Label4, ui_->Label5, ui_->Label6}) {
        label->adjustSize();
    }
    SetUpLogList(ui_->ListBox1);
    portLimit_ = new TypingLimit(kPortTypingLimit, ui_->Port);
    ui_->Port->setValidator(portLimit_);
    portLimit_->Reset(ui_->Port->text().size());
    auto* lanGroup = new QButtonGroup(ui_->LanType);
    lanGroup->addButton(ui_->LanTypeDialup, 0);
    lanGroup->addButton(ui_->LanTypeAlwaysOn, 1);

    // Every failure that escapes a handler is shown in the error box.
    previousSink_ = SetErrorSink([this](const std::string& message) {
        const std::string text = ErrorBoxText(message);
        WriteTerminalLine(stderr, text);
        ErrorBox::Show(this, title_, FromUtf8(text));
    });

    // Events. Setting the check box, by the user or by the program, fires
    // ProxyUseClick.
    connect(ui_->Start, &QPushButton::clicked, this,
            [this] { GuardEvent([this] { StartClick(); }); });
    connect(ui_->SaveSetup, &QPushButton::clicked, this,
            [this] { GuardEvent([this] { SaveSetupClick(); }); });
    connect(ui_->ProxyUse, &QCheckBox::toggled, this,
            [this] { GuardEvent([this] { ProxyUseClick(); }); });
    services_.socket.OnConnect = [this] { request_.ClientSocket1Connect(); };
    services_.socket.OnRead = [this] { request_.ClientSocket1Read(); };
    services_.socket.OnDisconnect = [this] { request_.ClientSocket1Disconnect(); };
    timer1_.SetInterval(1000);
    recentre_.setSingleShot(true);
    recentre_.setInterval(300);
    connect(&recentre_, &QTimer::timeout, this, [this] { CentreOnPrimaryScreen(); });
    releaseCache_.setSingleShot(true);
    releaseCache_.setInterval(0);
    connect(&releaseCache_, &QTimer::timeout, this, [] { QPixmapCache::clear(); });
    timer1_.OnTimer = [this] { Timer1Timer(); };

    GuardEvent([this] { FormCreate(); });
}

TForm1::~TForm1() {
    services_.socket.OnConnect = nullptr;
    services_.socket.OnRead = nullptr;
    services_.socket.OnDisconnect = nullptr;
    SetErrorSink(std::move(previousSink_));
}

void TForm1::FormCreate() {
    setupFiles_ = services_.setupFiles.value_or(SetupFilesBesideProgram(services_.programPath));
    SetupValues setup = ReadSetup(setupFiles_, DefaultTimeUrl());
    for (const std::string& line : setup.refused) {
        Log().Append(line);
    }
    (setup.dialup ? ui_->LanTypeDialup : ui_->LanTypeAlwaysOn)->setChecked(true);
    ui_->ProxyUse->setChecked(setup.proxy);
    ui_->Server->setText(FromUtf8(setup.host));
    const QString port = FromUtf8(setup.port);
    portLimit_->Reset(port.size());  // a longer text from the file is shown whole
    ui_->Port->setText(port);
    ui_->Adjust->setText(FromUtf8(setup.adjust));
    state_.TimeUrl = std::move(setup.url);
    state_.TimeKeyword = std::move(setup.keyword);
    state_.Source = setup.dateSource ? TimeSource::Date : TimeSource::Page;
    for (const std::string& note : setup.notes) {
        Log().Append(note);
    }
    measurement_.reset();
    if ((setup.samples > 1 || !setup.moreUrls.empty()) && services_.makeSocket &&
        services_.stepper != nullptr) {
        std::vector<std::string> urls{state_.TimeUrl};
        urls.insert(urls.end(), setup.moreUrls.begin(), setup.moreUrls.end());
        measurement_ = std::make_unique<Measurement>(
            *this, services_.clock, services_.dialupState, mode_, *services_.stepper,
            services_.makeSocket, state_, std::move(urls), setup.samples);
    }

    std::vector<ChainedProxyLogin::Source> sources;
    for (CredentialSource* source : services_.proxyCredentials) {
        sources.push_back({source, false});
    }
    if (services_.loginDialog) {
        loginDialog_ = std::make_unique<DialogCredential>(this, services_.keyring);
        sources.push_back({loginDialog_.get(), true});
    }
    if (!sources.empty() || services_.negotiate != nullptr) {
        proxyLogin_ = std::make_unique<ChainedProxyLogin>(std::move(setup.proxyUser),
                                                          std::move(sources), services_.negotiate);
        request_.SetProxyLogin(proxyLogin_.get());
        if (measurement_) {
            measurement_->SetProxyLogin(proxyLogin_.get());
        }
    }

    ParseAutoOption(services_.arguments, mode_);
}

void TForm1::FormShow() {
    if (mode_.AutoState != 0) {
        Log().Append(kAutoRunLine);
        timer1_.SetEnabled(true);
    }
}

void TForm1::ProxyUseClick() {
    const bool on = ui_->ProxyUse->isChecked();
    ui_->Server->setEnabled(on);
    ui_->Port->setEnabled(on);
}

void TForm1::SaveSetupClick() {
    SetupValues setup;
    setup.dialup = LanType() == 0;
    setup.proxy = ProxyUse();
    setup.host = ServerText();
    setup.port = PortText();
    setup.adjust = AdjustText();
    // Every key is written even after a failure; one box then tells why.
    int failure = 0;
    if (SaveSetup(setupFiles_, setup, failure) != 0) {
        std::string message = kSaveFailedText + setupFiles_.user;
        if (failure != 0) {
            message += " (" + std::string(std::strerror(failure)) + ")";
        }
        throw Exception(message);
    }
}

void TForm1::StartClick() {
    if (measurement_) {
        measurement_->StartClick();
        return;
    }
    request_.StartClick();
}

void TForm1::Timer1Timer() {
    const AutoTick tick = TickAutoMode(mode_);
    if (tick.caption) {
        ui_->Start->setText(FromUtf8(*tick.caption));
    }
    if (tick.start) {
        StartClick();
    }
    if (tick.finish) {
        timer1_.SetEnabled(false);
        // From here on nothing ticks any more, so this close is the run's
        // last chance to end: boxes that open during it (the disconnect
        // handler raised below may fail, or let another handler fail
        // while it processes events) return at once, and the window
        // closes even when the deactivation throws. The error still
        // reaches the report.
        ErrorBox::SetQuitPending(true);
        try {
            request_.WatchdogExpired(kWatchdogSeconds);
        } catch (...) {
            CloseMainWindow();
            throw;
        }
        CloseMainWindow();
    }
}

int TForm1::LanType() const {
    return ui_->LanTypeDialup->isChecked() ? 0 : 1;
}

bool TForm1::ProxyUse() const {
    return ui_->ProxyUse->isChecked();
}

std::string TForm1::ServerText() const {
    return ToUtf8(ui_->Server->text());
}

std::string TForm1::PortText() const {
    return ToUtf8(ui_->Port->text());
}

std::string TForm1::AdjustText() const {
    return ToUtf8(ui_->Adjust->text());
}

void TForm1::ProcessMessagesUntilDrawn() {
    // One pass is not always enough under a window manager: the window can
    // still be unmapped, and a blocking wait would then leave it black.
    QCoreApplication::processEvents();
    QElapsedTimer waited;
    waited.start();
    while (!quitPending_ && !(windowHandle() != nullptr && windowHandle()->isExposed()) &&
           waited.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TForm1::CloseMainWindow() {
    quitPending_ = true;
    ErrorBox::SetQuitPending(true);
    services_.quit();
}

void TForm1::EndedWithoutStep(const NoStepReason& reason) {
    // Standard error is the journal of a scheduled run; a closed one loses
    // nothing the window shows.
    WriteTerminalLine(stderr, NoStepLine(reason, state_.TimeKeyword));
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shown_ || event->spontaneous()) {
        return;
    }
    shown_ = true;
    GuardEvent([this] { FormShow(); });
    CentreOnPrimaryScreen();
    // With a window manager the frame is known only once the window is mapped.
    recentre_.start();
}

void TForm1::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (painted_) {
        return;
    }
    painted_ = true;
    // Once the first paint is done (the controls paint after the window, in
    // the same pass), Qt's pixmap cache lets its pictures go: its flush timer
    // would otherwise wake the idle window once, 30 s later. A control that
    // is drawn again draws its picture anew.
    releaseCache_.start();
}

void TForm1::CentreOnPrimaryScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    QRect frame = frameGeometry();
    frame.moveCenter(screen->geometry().center());
    move(frame.topLeft());
}

}  // namespace adjust
