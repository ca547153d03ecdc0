#include "app/tform1.h"

#include <strings.h>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QListWidget>
#include <QScreen>
#include <QShowEvent>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/commandline.h"
#include "app/errorbox.h"
#include "app/formsupport.h"
#include "platform/convert.h"
#include "platform/exception.h"
#include "settings/settings.h"
#include "ui_tform1.h"

namespace adjust {

namespace {

constexpr const char* kSection = "setup";
constexpr int kPortTypingLimit = 5;
constexpr int kListRowHeight = 12;

// The lines of the list box. Each line also goes to standard output, so an
// unattended run from a scheduler leaves its log in the journal.
class ListBoxLog final : public RunLog {
public:
    explicit ListBoxLog(QListWidget* list) : list_(list) {}
    void Clear() override { list_->clear(); }
    void Append(const std::string& line) override {
        // Bytes that are not UTF-8 show as the replacement character.
        list_->addItem(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
        // The window's log is the record; a closed standard output loses
        // nothing the user sees.
        (void)std::fprintf(stdout, "%s\n", line.c_str());
        (void)std::fflush(stdout);
    }

private:
    QListWidget* list_;
};

std::string Utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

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
    runLog_ = std::make_unique<ListBoxLog>(ui_->ListBox1);
    title_ = ApplicationTitle(services_.programPath);

    // The form's look beyond what the form definition can say.
    setWindowIcon(AppIcon());
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);
    // Group box captions sit on the frame line.
    const QString onTheLine = QStringLiteral(
        "QGroupBox{border:1px solid palette(mid);margin-top:6px}"
        "QGroupBox::title{subcontrol-origin:margin;left:7px;padding:0 2px}");
    ui_->LanType->setStyleSheet(onTheLine);
    ui_->GroupBox1->setStyleSheet(onTheLine);
    // Captions keep their place and take the room they need.
    for (QLabel* label : {ui_->Label4, ui_->Label5, ui_->Label6}) {
        label->adjustSize();
    }
    ui_->ListBox1->setItemDelegate(new FixedRowHeight(kListRowHeight, ui_->ListBox1));
    portLimit_ = new TypingLimit(kPortTypingLimit, ui_->Port);
    ui_->Port->setValidator(portLimit_);
    portLimit_->Reset(ui_->Port->text().size());
    auto* lanGroup = new QButtonGroup(ui_->LanType);
    lanGroup->addButton(ui_->LanTypeDialup, 0);
    lanGroup->addButton(ui_->LanTypeAlwaysOn, 1);

    // Every failure that escapes a handler is shown in the error box.
    previousSink_ = SetErrorSink([this](const std::string& message) {
        const std::string text = ErrorBoxText(message);
        (void)std::fprintf(stderr, "%s\n", text.c_str());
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
    settingPath_ = MakeSettingPath(services_.programPath);
    std::string value;
    ReadSetting(settingPath_, kSection, "type", value, "dialup");
    (EqualsIgnoringCase(value, "dialup") ? ui_->LanTypeDialup : ui_->LanTypeAlwaysOn)
        ->setChecked(true);
    ReadSetting(settingPath_, kSection, "proxy", value, "off");
    ui_->ProxyUse->setChecked(EqualsIgnoringCase(value, "on"));
    ReadSetting(settingPath_, kSection, "host", value, "");
    ui_->Server->setText(FromUtf8(value));
    ReadSetting(settingPath_, kSection, "port", value, "8080");
    const QString port = FromUtf8(value);
    portLimit_->Reset(port.size());  // a longer text from the file is shown whole
    ui_->Port->setText(port);
    ReadSetting(settingPath_, kSection, "adjust", value, "0");
    ui_->Adjust->setText(FromUtf8(value));
    ReadSetting(settingPath_, kSection, "url", state_.TimeUrl, DefaultTimeUrl());
    ReadSetting(settingPath_, kSection, "keyword", state_.TimeKeyword, "Date.parse");
    ReadSetting(settingPath_, kSection, "source", value, "page");
    state_.Source = EqualsIgnoringCase(value, "date") ? TimeSource::Date : TimeSource::Page;

    ParseAutoOption(services_.arguments, mode_);
}

void TForm1::FormShow() {
    if (mode_.AutoState != 0) {
        Log().Append("自動実行します");
        timer1_.SetEnabled(true);
    }
}

void TForm1::ProxyUseClick() {
    const bool on = ui_->ProxyUse->isChecked();
    ui_->Server->setEnabled(on);
    ui_->Port->setEnabled(on);
}

void TForm1::SaveSetupClick() {
    const std::pair<const char*, std::string> values[] = {
        {"type", LanType() == 0 ? "dialup" : "lan"},
        {"proxy", ProxyUse() ? "on" : "off"},
        {"host", ServerText()},
        {"port", PortText()},
        {"adjust", AdjustText()},
    };
    // Every key is written even after a failure; one box then tells why.
    int failure = 0;
    bool failed = false;
    for (const auto& [key, value] : values) {
        errno = 0;
        if (WriteSetting(settingPath_, kSection, key, value) != 0 && !failed) {
            failed = true;
            failure = errno;
        }
    }
    if (failed) {
        std::string message = "設定を保存できませんでした: " + settingPath_;
        if (failure != 0) {
            message += " (" + std::string(std::strerror(failure)) + ")";
        }
        throw Exception(message);
    }
}

void TForm1::StartClick() {
    request_.StartClick();
}

void TForm1::Timer1Timer() {
    if (mode_.AutoState == 1) {
        --mode_.AutoCount;
        if (mode_.AutoCount > 0) {
            ui_->Start->setText(FromUtf8("スタート (残り " + IntToStr(mode_.AutoCount) + " 秒)"));
        } else if (mode_.AutoCount == 0) {
            ui_->Start->setText(QStringLiteral("スタート"));
        }
        if (mode_.AutoCount <= 0) {
            mode_.AutoState = 2;
            mode_.AutoCount = 10;
            StartClick();
        }
    } else if (mode_.AutoState == 2) {
        --mode_.AutoCount;
        if (mode_.AutoCount <= 0) {
            timer1_.SetEnabled(false);
            // From here on nothing ticks any more, so this close is the run's
            // last chance to end: boxes that open during it (the disconnect
            // handler raised below may fail, or let another handler fail
            // while it processes events) return at once, and the window
            // closes even when the deactivation throws. The error still
            // reaches the report.
            ErrorBox::SetQuitPending(true);
            try {
                if (services_.socket.Active()) {
                    services_.socket.SetActive(false);
                }
            } catch (...) {
                CloseMainWindow();
                throw;
            }
            CloseMainWindow();
        }
    }
}

int TForm1::LanType() const {
    return ui_->LanTypeDialup->isChecked() ? 0 : 1;
}

bool TForm1::ProxyUse() const {
    return ui_->ProxyUse->isChecked();
}

std::string TForm1::ServerText() const {
    return Utf8(ui_->Server->text());
}

std::string TForm1::PortText() const {
    return Utf8(ui_->Port->text());
}

std::string TForm1::AdjustText() const {
    return Utf8(ui_->Adjust->text());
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
