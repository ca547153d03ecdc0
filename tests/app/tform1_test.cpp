/*
 * Drives the real main form through its widgets and checks what it shows, saves, logs and does to
 * the clock. A test writes a settings file into a temporary folder, calls Create to build the form
 * over a fake socket and clock, then clicks, types or calls timer ticks, and plays the server by
 * hand through the socket. Error boxes are collected in a vector and requests to quit are counted,
 * so no dialog waits for a user and the process goes on. Settings have to be written before
 * Create. The error box's answerer and quit flag are shared by the whole process, so they are set
 * before each test and cleared after it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/automode.h"
#include "app/errorbox.h"
#include "app/formsupport.h"
#include "app/loglist.h"
#include "app/tform1.h"
#include "clock/helperway.h"
#include "fetch/runstatus.h"
#include "settings/setupfiles.h"
#include "support/fakeclock.h"
#include "support/fakesocket.h"
#include "support/fakeways.h"

namespace adjust {
namespace {

// One error box the form raised, kept as UTF-8 so that it compares directly with string literals.
struct Box {
    std::string caption, text;
};

// The form is given references to the socket and the clock, and callbacks that capture this
// fixture, so it must go before them. It is declared last for that reason: members are destroyed
// in reverse order. A test may call Create several times, but the socket, the counters and the
// boxes carry over from one form to the next.
class TForm1Test : public ::testing::Test {
protected:
    QTemporaryDir dir;
    test::FakeSocket socket;
    test::FakeClock clock;
    // What the form's dial-up callback returns. It is read at each call, not copied at Create. No
    // test here raises it, so with type=dialup a start finds no connection.
    int dialup = 0;
    // Counts the form's requests to quit instead of carrying them out, so a test can tell one
    // request from two.
    int quits = 0;
    std::vector<Box> boxes;
    std::unique_ptr<TForm1> form;

    static void SetUpTestSuite() { ApplyFormFont(); }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // A quit left pending by an earlier test would make boxes close unseen, and the checks on
        // the collected boxes would fail.
        ErrorBox::SetQuitPending(false);
        // The answerer captures this fixture and is held outside it, so TearDown has to take it
        // away again.
        ErrorBox::SetAnswerer([this](const QString& caption, const QString& text) {
            boxes.push_back({caption.toStdString(), text.toStdString()});
        });
    }

    void TearDown() override {
        // The form goes first, while the answerer and the fakes it may still reach are in place.
        form.reset();
        ErrorBox::SetAnswerer(nullptr);
        ErrorBox::SetQuitPending(false);
    }

    // No program is put at this path. It serves to derive the names beside it: "adjust" gives
    // "adjust.dat" for the settings, and the helper's path comes from it too.
    std::string ProgramPath() const { return dir.filePath("adjust").toStdString(); }
    QString SettingsFile() const { return dir.filePath("adjust.dat"); }

    void WriteSettings(const std::string& bytes) {
        QFile file(SettingsFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }

    std::string ReadSettings() {
        QFile file(SettingsFile());
        if (!file.open(QIODevice::ReadOnly)) {
            // A marker that no settings file contains, so that a file that was not written is told
            // apart from one that was written empty.
            return "<missing>";
        }
        return file.readAll().toStdString();
    }

    // Builds the form as the program would for this command line. The first argument is a
    // placeholder that gets replaced, so args must hold at least one element. An empty programPath
    // means the one in the temporary folder; stepper and files are for the tests that replace the
    // ways of setting the clock or the places of the settings.
    void Create(std::vector<std::string> args = {"adjust"}, std::string programPath = "",
                ClockStepper* stepper = nullptr, std::optional<SetupFiles> files = std::nullopt) {
        args[0] = programPath.empty() ? ProgramPath() : programPath;
        // On a second call the new form is built before the assignment destroys the old one, so
        // for a moment both exist. The new one reads the settings file as it is at that time.
        form = std::make_unique<TForm1>(FormServices{socket, clock, [this] { return dialup; },
                                                     args[0], args, [this] { ++quits; }, stepper,
                                                     std::move(files)});
    }

    template <typename T>
    T* Child(const char* name) {
        // findChild searches the whole tree below the form, so controls inside panels and group
        // boxes are found by name alone.
        T* child = form->findChild<T*>(QString::fromLatin1(name));
        // An ASSERT cannot stand here, as it returns no value. A wrong name is therefore reported
        // with the name, and the null pointer still goes back to the caller.
        EXPECT_NE(child, nullptr) << name;
        return child;
    }

    // The log as the user sees it, top row first, read from the list's items and not from the log
    // object.
    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        auto* list = Child<QListWidget>("ListBox1");
        for (int i = 0; i < list->count(); ++i) {
            lines.push_back(list->item(i)->text().toStdString());
        }
        return lines;
    }
};

// The form's own texts take the form's face alone; the log, which shows what
// a server sent, and the tooltips of its lines still find a face for any
// character. The icon's pictures are drawn when asked for.
TEST_F(TForm1Test, OnlyTheFormsOwnTextsGoWithoutFontMerging) {
    Create();
    // True when the font may borrow a missing character from another font.
    const auto merges = [](const QFont& font) {
        return !(font.styleStrategy() & QFont::NoFontMerging);
    };
    EXPECT_FALSE(merges(Child<QPushButton>("Start")->font()));
    EXPECT_FALSE(merges(Child<QLineEdit>("Server")->font()));
    EXPECT_TRUE(merges(QToolTip::font()));

    // A line of the face's own characters is drawn in it alone; one with a
    // character it lacks (Thai, from a server) in the font that merges.
    auto* list = Child<QListWidget>("ListBox1");
    form->Log().Append("接続しました [ 127.0.0.1 ] ～");
    form->Log().Append("HTTP/1.0 200 \xe0\xb8\x81");
    ASSERT_EQ(list->count(), 2);
    // No font of its own is stored for the first item, so it is drawn in the list's font. The
    // check on the raw role matters, because font() returns a font object in either case.
    EXPECT_FALSE(list->item(0)->data(Qt::FontRole).isValid());
    ASSERT_TRUE(list->item(1)->data(Qt::FontRole).isValid());
    const QFont merging = list->item(1)->font();
    EXPECT_TRUE(merges(merging));
    // The item's font differs from the list's in merging, not in face or size, so a line with a
    // borrowed character still looks like its neighbours.
    EXPECT_EQ(merging.family(), list->font().family());
    EXPECT_EQ(merging.pixelSize(), list->font().pixelSize());

    const QIcon icon = form->windowIcon();
    EXPECT_EQ(icon.availableSizes(), (QList<QSize>{{16, 16}, {32, 32}, {48, 48}, {64, 64}}));
    const QImage picture = icon.pixmap(32).toImage();
    ASSERT_EQ(picture.size(), QSize(32, 32));
    EXPECT_NE(picture.pixelColor(16, 16), picture.pixelColor(0, 0)) << "a face, not a blank";
}

TEST_F(TForm1Test, LaysOutEveryControlAsTheFormSays) {
    Create();
    form->show();
    // Lets the pending show and layout events run, so that the geometry read below is the final
    // one.
    QApplication::processEvents();
    EXPECT_EQ(form->windowTitle().toStdString(), "時刻調整");
    EXPECT_EQ(form->size(), QSize(282, 311));
    EXPECT_FALSE(form->windowIcon().isNull());

    struct Expected {
        const char* name;
        QRect rect;
    };
    const Expected controls[] = {
        {"Panel1", {0, 0, 282, 177}},      {"ListBox1", {0, 177, 282, 134}},
        {"Start", {16, 8, 249, 25}},       {"LanType", {8, 40, 121, 65}},
        {"GroupBox1", {136, 40, 137, 97}}, {"ProxyUse", {8, 16, 57, 17}},
        {"Server", {40, 37, 89, 20}},      {"Port", {40, 69, 57, 20}},
        {"Adjust", {72, 117, 33, 20}},     {"SaveSetup", {16, 144, 249, 25}},
    };
    for (const auto& c : controls) {
        EXPECT_EQ(Child<QWidget>(c.name)->geometry(), c.rect) << c.name;
    }
    // Labels keep their place and show their whole caption.
    const std::pair<const char*, QPoint> labels[] = {
        {"Label4", {8, 37}}, {"Label5", {8, 69}}, {"Label6", {16, 117}}};
    // Labels are compared by position, and by size only from below: the width their text needs
    // depends on the font in use, so a fixed rectangle would not hold everywhere.
    for (const auto& [name, at] : labels) {
        auto* label = Child<QLabel>(name);
        EXPECT_EQ(label->pos(), at) << name;
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << name;
        EXPECT_GE(label->height(), label->fontMetrics().height()) << name;
    }
    EXPECT_EQ(Child<QPushButton>("Start")->text().toStdString(), "スタート");
    EXPECT_EQ(Child<QPushButton>("SaveSetup")->text().toStdString(), "設定保存");
    EXPECT_EQ(Child<QGroupBox>("LanType")->title().toStdString(), "利用形態");
    EXPECT_EQ(Child<QRadioButton>("LanTypeDialup")->text().toStdString(), "ダイヤルアップ");
    EXPECT_EQ(Child<QRadioButton>("LanTypeAlwaysOn")->text().toStdString(), "常時接続");
    EXPECT_EQ(Child<QLabel>("Label6")->text().toStdString(), "補正秒数");
    // Each box's caption sits on its frame's top line, 6 px down, which stops
    // short of the caption and runs on after it.
    for (const char* name : {"LanType", "GroupBox1"}) {
        auto* box = Child<QGroupBox>(name);
        const QImage drawn = box->grab().toImage();
        // The frame is expected in the palette's Mid colour, so a pixel is on the frame exactly
        // when it equals this value.
        const QRgb line = box->palette().color(QPalette::Mid).rgb();
        // The x position where the gap for the caption ends. For a caption 48 px wide it is 7 + 4
        // + 48 + 4 = 63, so the frame must be back at x = 64 and still be absent at x = 61.
        const int captionEnd = 7 + 4 + box->fontMetrics().horizontalAdvance(box->title()) + 4;
        // The pixel sampled right of the gap must lie inside the picture, or the checks below
        // would read outside it.
        ASSERT_LT(captionEnd + 2, drawn.width()) << name;
        EXPECT_EQ(drawn.pixel(2, 6), line) << name;
        EXPECT_EQ(drawn.pixel(0, 30), line) << name;
        EXPECT_EQ(drawn.pixel(captionEnd + 1, 6), line) << name;
        EXPECT_NE(drawn.pixel(8, 6), line) << name;
        EXPECT_NE(drawn.pixel(captionEnd - 2, 6), line) << name;
        // One row above the frame's top line: the line begins at y = 6 and not before.
        EXPECT_NE(drawn.pixel(2, 5), line) << name;
    }

    // Panel1 stays on top and the list takes the rest when the window grows.
    form->resize(400, 500);
    QApplication::processEvents();
    // All of the extra height goes to the list: 500 - 177 = 323, while the panel keeps its 177 and
    // follows the width alone.
    EXPECT_EQ(Child<QWidget>("Panel1")->geometry(), QRect(0, 0, 400, 177));
    EXPECT_EQ(Child<QWidget>("ListBox1")->geometry(), QRect(0, 177, 400, 323));
}

TEST_F(TForm1Test, FirstStartWithoutASettingsFileUsesTheDefaults) {
    Create();
    EXPECT_TRUE(Child<QRadioButton>("LanTypeDialup")->isChecked());
    EXPECT_FALSE(Child<QCheckBox>("ProxyUse")->isChecked());
    EXPECT_FALSE(Child<QLineEdit>("Server")->isEnabled());
    EXPECT_FALSE(Child<QLineEdit>("Port")->isEnabled());
    EXPECT_EQ(Child<QLineEdit>("Server")->text(), "");
    EXPECT_EQ(Child<QLineEdit>("Port")->text(), "8080");
    EXPECT_EQ(Child<QLineEdit>("Adjust")->text(), "0");
    EXPECT_EQ(form->State().TimeUrl, DefaultTimeUrl());
    EXPECT_EQ(form->State().TimeKeyword, "Date.parse");
    EXPECT_EQ(form->State().Source, TimeSource::Page);
    // The path for a later save is known even though no file is there yet.
    EXPECT_EQ(form->SettingPath(), SettingsFile().toStdString());
    EXPECT_EQ(form->Mode().AutoState, 0);
    EXPECT_EQ(ReadSettings(), "<missing>") << "nothing is written until the user saves";
}

TEST_F(TForm1Test, LoadsTheSettingsFileIntoTheFields) {
    struct Case {
        std::string file;
        bool dialup, proxy;
        std::string host, port, adjust;
    };
    // The rows cover how loosely the file is read. Section, key and value match in any case;
    // proxy=yes does not count as on; a type that merely begins with dialup is taken as a
    // permanent connection; spaces round the equals sign and bare line feeds are accepted; keys
    // left out fall back to the defaults. The seven-digit port is loaded uncut, although the field
    // would not let it be typed.
    const Case cases[] = {
        {"[setup]\r\ntype=lan\r\nproxy=ON\r\nhost=proxy.example\r\nport=3128\r\nadjust=-2\r\n",
         false, true, "proxy.example", "3128", "-2"},
        {"[SETUP]\r\nTYPE=DialUp\r\nproxy=yes\r\n", true, false, "", "8080", "0"},
        {"[setup]\r\ntype=dialupx\r\nport=1234567\r\n", false, false, "", "1234567", "0"},
        {"[setup]\ntype = lan\nhost=プロキシ\n", false, false, "プロキシ", "8080", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        WriteSettings(c.file);
        Create();
        EXPECT_EQ(Child<QRadioButton>("LanTypeDialup")->isChecked(), c.dialup);
        EXPECT_EQ(Child<QRadioButton>("LanTypeAlwaysOn")->isChecked(), !c.dialup);
        EXPECT_EQ(Child<QCheckBox>("ProxyUse")->isChecked(), c.proxy);
        // The proxy fields follow the loaded check box from the start, without a click. Their
        // texts are filled in even while they are disabled.
        EXPECT_EQ(Child<QLineEdit>("Server")->isEnabled(), c.proxy);
        EXPECT_EQ(Child<QLineEdit>("Port")->isEnabled(), c.proxy);
        EXPECT_EQ(Child<QLineEdit>("Server")->text().toStdString(), c.host);
        EXPECT_EQ(Child<QLineEdit>("Port")->text().toStdString(), c.port);
        EXPECT_EQ(Child<QLineEdit>("Adjust")->text().toStdString(), c.adjust);
    }

    WriteSettings("[setup]\r\nurl=http://time.test/t.pl\r\nkeyword=now:\r\n");
    Create();
    EXPECT_EQ(form->State().TimeUrl, "http://time.test/t.pl");
    EXPECT_EQ(form->State().TimeKeyword, "now:");

    // The value date, in any case, selects TimeSource::Date. Any other value, known or not, leaves
    // the page as the source.
    const std::pair<const char*, TimeSource> sources[] = {{"date", TimeSource::Date},
                                                          {"DATE", TimeSource::Date},
                                                          {"page", TimeSource::Page},
                                                          {"header", TimeSource::Page},
                                                          {"", TimeSource::Page}};
    for (const auto& [value, source] : sources) {
        SCOPED_TRACE(value);
        WriteSettings(std::string("[setup]\r\nsource=") + value + "\r\n");
        Create();
        EXPECT_EQ(form->State().Source, source);
    }
}

// The limit of five characters holds for what the user enters, through insert and paste, and not
// for setText, which is how a longer value from the file survives.
TEST_F(TForm1Test, PortLimitsTypingOnly) {
    WriteSettings("[setup]\r\nproxy=on\r\nport=1234567\r\n");
    Create();
    auto* port = Child<QLineEdit>("Port");
    EXPECT_EQ(port->text(), "1234567");
    // Puts the cursor at the end without selecting, so that the insertion adds to the text and
    // replaces nothing.
    port->end(false);
    port->insert("8");
    EXPECT_EQ(port->text(), "1234567") << "typing past the limit is refused";
    // The text is still over the limit after this, six characters, and the deletion must go
    // through all the same. A check of the resulting length alone would lock the field.
    port->backspace();
    EXPECT_EQ(port->text(), "123456") << "deleting always works";
    port->setText("");
    port->insert("80801");
    EXPECT_EQ(port->text(), "80801");
    port->insert("2");
    EXPECT_EQ(port->text(), "80801");

    // A paste longer than the room left is cut to fit, keeping its start.
    struct Paste {
        QString before;
        int cursor;
        int selected;  // characters selected from the cursor on, replaced
        QString pasted, after;
    };
    // The room is five less what stays after the selection is removed. In the row with "8080",
    // cursor 1 and two selected, "8" and "0" stay, so three characters fit: "8" + "123" + "0"
    // gives "81230".
    const Paste pastes[] = {
        {"", 0, 0, "12345678", "12345"},      {"80", 2, 0, "12345678", "80123"},
        {"80", 0, 0, "12345678", "12380"},    {"8080", 1, 2, "12345678", "81230"},
        {"80801", 0, 5, "12345678", "12345"},
    };
    for (const Paste& p : pastes) {
        SCOPED_TRACE(p.before.toStdString() + " + " + p.pasted.toStdString());
        port->setText(p.before);
        port->setSelection(p.cursor, p.selected);
        // Placing the cursor drops a selection, so this is done just for the rows that have none.
        if (p.selected == 0) {
            port->setCursorPosition(p.cursor);
        }
        QApplication::clipboard()->setText(p.pasted);
        port->paste();
        EXPECT_EQ(port->text().toStdString(), p.after.toStdString());
    }
}

TEST_F(TForm1Test, TheCheckBoxEnablesTheProxyFields) {
    Create();
    auto* use = Child<QCheckBox>("ProxyUse");
    // With no settings file the box starts unchecked, so the first click turns the proxy on and
    // the second turns it off.
    use->click();
    EXPECT_TRUE(Child<QLineEdit>("Server")->isEnabled());
    EXPECT_TRUE(Child<QLineEdit>("Port")->isEnabled());
    use->click();
    EXPECT_FALSE(Child<QLineEdit>("Server")->isEnabled());
    EXPECT_FALSE(Child<QLineEdit>("Port")->isEnabled());
}

TEST_F(TForm1Test, SavesFiveKeysAndLeavesTheRestAlone) {
    Create();
    Child<QPushButton>("SaveSetup")->click();
    // When the file is new, the section is written after a blank line, and the five keys follow in
    // this fixed order with CRLF line ends.
    EXPECT_EQ(ReadSettings(),
              "\r\n[setup]\r\ntype=dialup\r\nproxy=off\r\nhost=\r\nport=8080\r\nadjust=0\r\n");

    // Has keys that the form reads but does not save (url, keyword, source), a comment and a
    // foreign section, so that a save that rewrote the whole file would show.
    WriteSettings(
        "; mine\r\n[setup]\r\nurl=http://time.test/t.pl\r\nkeyword=K\r\nsource=date\r\n"
        "[other]\r\nx=1\r\n");
    Create();
    Child<QRadioButton>("LanTypeAlwaysOn")->setChecked(true);
    Child<QCheckBox>("ProxyUse")->setChecked(true);
    Child<QLineEdit>("Server")->setText("プロキシ");
    Child<QLineEdit>("Port")->setText("abc");  // saved as it stands
    Child<QLineEdit>("Adjust")->setText("+3");
    Child<QPushButton>("SaveSetup")->click();
    // The section lacked the five keys, so they are added at its end, before [other], and
    // everything that was there keeps its place and its bytes.
    EXPECT_EQ(ReadSettings(),
              "; mine\r\n[setup]\r\nurl=http://time.test/t.pl\r\nkeyword=K\r\nsource=date\r\n"
              "type=lan\r\n"
              "proxy=on\r\nhost=プロキシ\r\nport=abc\r\nadjust=+3\r\n[other]\r\nx=1\r\n");
    EXPECT_TRUE(boxes.empty()) << "a successful save is silent";

    // Builds a new form from the saved file, which shows that the non-ASCII host is written in the
    // same encoding in which it is read.
    Create();
    EXPECT_EQ(Child<QLineEdit>("Server")->text().toStdString(), "プロキシ");
}

// A system-wide install: the administrator's file under the user's, and the
// save writes the user's file only.
TEST_F(TForm1Test, ShowsTheSystemsSettingsUnderTheUsersAndSavesTheUsersOnly) {
    const std::string config = dir.filePath("config").toStdString();
    SetupFiles files =
        UserSetupFiles(config.c_str(), nullptr, dir.filePath("etc.dat").toStdString());
    const std::string system =
        "[setup]\r\ntype=lan\r\nproxy=on\r\nhost=proxy.etc\r\nport=3128\r\nadjust=40\r\n";
    // The folder for the user's file has to exist before the loop below can create the file in it.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(config + "/adjust")));
    for (const auto& [path, bytes] :
         {std::pair{files.system, system},
          std::pair{files.user, std::string("[setup]\r\nadjust=20\r\n")}}) {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    // Passes a copy of the two paths, as the test still needs them to read both files afterwards.
    Create({"adjust"}, "", nullptr, files);
    EXPECT_TRUE(Child<QRadioButton>("LanTypeAlwaysOn")->isChecked());
    EXPECT_TRUE(Child<QCheckBox>("ProxyUse")->isChecked());
    // The files are merged key by key: the host comes from the system's file because the user's
    // has none, while adjust is in both and the user's 20 wins over 40.
    EXPECT_EQ(Child<QLineEdit>("Server")->text().toStdString(), "proxy.etc");
    EXPECT_EQ(Child<QLineEdit>("Adjust")->text().toStdString(), "20");
    EXPECT_EQ(form->SettingPath(), files.user);

    Child<QLineEdit>("Port")->setText("8081");
    Child<QPushButton>("SaveSetup")->click();
    EXPECT_TRUE(boxes.empty());
    QFile user(QString::fromStdString(files.user));
    ASSERT_TRUE(user.open(QIODevice::ReadOnly));
    // A save writes all five keys as shown, so values that came from the system's file now stand
    // in the user's as well. The existing adjust line keeps its place and the other four are added
    // after it.
    EXPECT_EQ(user.readAll().toStdString(),
              "[setup]\r\nadjust=20\r\ntype=lan\r\nproxy=on\r\nhost=proxy.etc\r\nport=8081\r\n");
    QFile etc(QString::fromStdString(files.system));
    ASSERT_TRUE(etc.open(QIODevice::ReadOnly));
    EXPECT_EQ(etc.readAll().toStdString(), system);
    EXPECT_EQ(ReadSettings(), "<missing>") << "nothing beside the program";
}

TEST_F(TForm1Test, AFailedSaveIsReported) {
    // The folder is not created, so the settings file beside this program path cannot be opened
    // for writing.
    const std::string missing = dir.filePath("no-such-folder/adjust").toStdString();
    Create({"adjust"}, missing);
    Child<QPushButton>("SaveSetup")->click();
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].caption, "adjust");
    EXPECT_TRUE(boxes[0].text.starts_with("設定を保存できませんでした: " +
                                          dir.filePath("no-such-folder/adjust.dat").toStdString()))
        << boxes[0].text;
}

TEST_F(TForm1Test, ASaveWithOneKeyRefusedStillWritesTheKeysAfterIt) {
    WriteSettings("[setup]\r\nhost=old\r\n");
    Create();
    Child<QCheckBox>("ProxyUse")->setChecked(true);
    // The other keys are valid, so the outcome shows whether one refusal stops the rest.
    Child<QLineEdit>("Server")->setText(QString(300, 'h'));  // too long for a line
    Child<QLineEdit>("Port")->setText("3128");
    Child<QLineEdit>("Adjust")->setText("-4");
    Child<QPushButton>("SaveSetup")->click();
    // One box for the whole save, not one for each key.
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_TRUE(boxes[0].text.starts_with("設定を保存できませんでした: ")) << boxes[0].text;
    // The refused key keeps its old line untouched instead of being cut or emptied, and the four
    // others are added after it.
    EXPECT_EQ(ReadSettings(),
              "[setup]\r\nhost=old\r\ntype=dialup\r\nproxy=on\r\nport=3128\r\nadjust=-4\r\n");
}

TEST_F(TForm1Test, ABadPortShowsTheConversionErrorAndConnectsNowhere) {
    // With the proxy on, Start needs the port as a number. The text abc is loaded as it stands, so
    // the error comes at the click and not at loading.
    WriteSettings("[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=abc\r\n");
    Create();
    Child<QPushButton>("Start")->click();
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].caption, "adjust");
    EXPECT_EQ(boxes[0].text, "'abc' は整数ではありません.");
    EXPECT_EQ(socket.activations, 0);
}

TEST_F(TForm1Test, RunLogAppendsInOrderWithoutScrolling) {
    Create();
    form->show();
    for (int i = 0; i < 40; ++i) {
        form->Log().Append(i % 2 == 0 ? "b line " + std::to_string(i)
                                      : "a line " + std::to_string(i));
    }
    // The byte 0xFF cannot occur in UTF-8. It must come out as the replacement character U+FFFD,
    // whose UTF-8 bytes are EF BF BD, with the text on both sides kept.
    form->Log().Append(std::string("bad \xff byte"));
    QApplication::processEvents();
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 41U);
    EXPECT_EQ(lines[0], "b line 0");
    EXPECT_EQ(lines[1], "a line 1");
    EXPECT_EQ(lines[40], "bad \xEF\xBF\xBD byte");
    auto* list = Child<QListWidget>("ListBox1");
    // The form's 12 pixels, or more where the font needs it (below).
    EXPECT_EQ(list->visualItemRect(list->item(1)).height(), LogRowHeight(list->fontMetrics()));
    EXPECT_GE(list->visualItemRect(list->item(1)).height(), kListRowHeight);
    EXPECT_TRUE(list->verticalScrollBar()->isVisible());
    EXPECT_EQ(list->verticalScrollBar()->value(), 0) << "appending does not scroll";
}

// However tall the font, a row is taller than its full height (ascent and
// descent), so that one line's descenders never touch the next one's
// accents, and never below the form's 12 pixels.
TEST_F(TForm1Test, RunLogRowsKeepAPixelBetweenLinesAtEveryFontSize) {
    Create();
    form->show();
    auto* list = Child<QListWidget>("ListBox1");
    for (const int pixels : {6, 11, 12, 13, 20, 32}) {
        SCOPED_TRACE(pixels);
        QFont font = list->font();
        font.setPixelSize(pixels);
        list->setFont(font);
        // The lines are added anew after the font change, so that the row measured below was made
        // under the new font.
        list->clear();
        form->Log().Append("gjpqy ÉÅ 補助");
        form->Log().Append("gjpqy ÉÅ 補助");
        QApplication::processEvents();
        const int height = list->visualItemRect(list->item(1)).height();
        EXPECT_GT(height, list->fontMetrics().height());
        EXPECT_GE(height, kListRowHeight);
    }
}

// Device pixel rows with ink (anything clearly darker than the white
// background) between `top` and `bottom`.
int InkRows(const QImage& image, int top, int bottom) {
    int rows = 0;
    // Both ends are included and clamped to the picture, so a caller may pass a row that reaches
    // past the edge. A range that lies wholly outside gives 0.
    for (int y = std::max(top, 0); y <= std::min(bottom, image.height() - 1); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Gray runs from 0 (black) to 255 (white). Faint smoothing at a glyph's edge, 224 and
            // lighter, does not count as ink.
            if (qGray(image.pixel(x, y)) < 224) {
                ++rows;
                // One dark pixel is enough, so each row is counted at most once.
                break;
            }
        }
    }
    return rows;
}

// A line whose descenders and underscores a short row cuts off.
const QString kDescenders = QStringLiteral("CAP_SYS_TIME gjpqy 補助");

TEST_F(TForm1Test, RunLogRowsShowDescendersWholeAt100And200Percent) {
    Create();
    form->show();
    form->Log().Append(kDescenders.toStdString());
    form->Log().Append(kDescenders.toStdString());
    QApplication::processEvents();
    auto* list = Child<QListWidget>("ListBox1");
    const QRect row = list->visualItemRect(list->item(0));
    // The text has to fit the width. If it were cut at the right, a missing descender there could
    // change the number of ink rows for a reason that has nothing to do with the row height.
    ASSERT_LT(list->fontMetrics().horizontalAdvance(kDescenders), row.width() - 10);
    for (const qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        // The line drawn alone, with room all round: how many pixel rows its
        // ink takes at this scale.
        QImage free(QSize(400, 60) * ratio, QImage::Format_RGB32);
        // From here on the painter works in logical units. At ratio 2 the picture has 800 x 120
        // pixels, and the baseline start at (5, 30) lands on pixel (10, 60).
        free.setDevicePixelRatio(ratio);
        free.fill(Qt::white);
        {
            // The inner block ends the painter before the picture is read.
            QPainter painter(&free);
            painter.setFont(list->font());
            painter.setPen(Qt::black);
            painter.drawText(QPointF(5, 30), kDescenders);
        }
        const int needed = InkRows(free, 0, free.height() - 1);
        // Guards the measure itself: if the text were not drawn, needed would be 0 and the
        // comparison below would pass for any row.
        ASSERT_GT(needed, 10 * ratio);

        // The list as it draws itself: each row clips its own text.
        QImage drawn(list->viewport()->size() * ratio, QImage::Format_RGB32);
        drawn.setDevicePixelRatio(ratio);
        drawn.fill(Qt::white);
        list->viewport()->render(&drawn);
        // Turns a logical y in the list into a row of device pixels.
        const auto device = [ratio](int y) { return static_cast<int>(y * ratio); };
        for (int i = 0; i < 2; ++i) {
            const QRect r = list->visualItemRect(list->item(i));
            // QRect's bottom is the last row inside, so the end is scaled from the row after it.
            // For a row from 0 to 11 at ratio 2 that gives (11 + 1) * 2 - 1 = 23; scaling 11
            // itself would give 22 and lose a pixel row.
            EXPECT_GE(InkRows(drawn, device(r.top()), device(r.bottom() + 1) - 1), needed)
                << "row " << i << " of " << r.height() << " px cuts the line off";
        }
    }
}

TEST_F(TForm1Test, HoveringAClippedLineShowsItsWholeText) {
    Create();
    form->show();
    // Far wider than the list, and ending in something that looks like a tag, which would vanish
    // if the tooltip took the log line for markup.
    const std::string wide =
        "時刻を合わせられませんでした: Operation not permitted (CAP_SYS_TIME がありません)。"
        "対処: chmod 0700 /home/alice/.local/bin/adjust-settime を実行し、root で "
        "setcap cap_sys_time+ep /home/alice/.local/bin/adjust-settime を実行してください <b>";
    form->Log().Append("Local  10:00:00");
    form->Log().Append(wide);
    QApplication::processEvents();
    auto* list = Child<QListWidget>("ListBox1");
    // Sends the tooltip event straight to the viewport, at a point a little inside the row, so the
    // test needs neither a real pointer nor the hover delay.
    const auto hover = [list](int row) {
        const QPoint at = list->visualItemRect(list->item(row)).topLeft() + QPoint(20, 4);
        QHelpEvent event(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &event);
        QApplication::processEvents();
    };

    // A line the list shows whole needs no tooltip.
    hover(0);
    EXPECT_FALSE(QToolTip::isVisible());

    hover(1);
    ASSERT_TRUE(QToolTip::isVisible());
    QTextDocument shown;
    // The tooltip's text is HTML. Reading it back as a document undoes the escaping and the
    // wrapping, and what is left must equal the log line.
    shown.setHtml(QToolTip::text());
    EXPECT_EQ(shown.toPlainText().toStdString(), wide) << "the whole line, markup as text";
    // Wrapped, so that all of it lies on the screen.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // QToolTip gives no access to its window, so it is looked up among the top-level widgets
        // by the object name Qt gives it.
        if (top->objectName() == QLatin1String("qtooltip_label") && top->isVisible()) {
            EXPECT_LE(top->width(), top->screen()->availableGeometry().width());
        }
    }

    // Back on the short line, the tooltip goes (after Qt's short delay).
    hover(0);
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 2000));
}

TEST_F(TForm1Test, SelectedLinesAreCopiedWithCtrlCAndTheContextMenu) {
    Create();
    form->show();
    for (const char* line : {"接続しました [ 127.0.0.1 ]", "切断されました [ 127.0.0.1 ]",
                             "取得に 12 ミリ秒かかりました"}) {
        form->Log().Append(line);
    }
    QApplication::processEvents();
    auto* list = Child<QListWidget>("ListBox1");
    QWidget* viewport = list->viewport();
    // Points are worked out from the row when needed, in viewport coordinates, which is what the
    // mouse events take.
    const auto rowAt = [list](int row) {
        return list->visualItemRect(list->item(row)).topLeft() + QPoint(20, 4);
    };
    QGuiApplication::clipboard()->clear();

    // A click, then a Ctrl+click: two lines, copied in list order.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, rowAt(2));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowAt(0));
    // The shortcut works while the list has the focus, so this is set explicitly before the key.
    list->setFocus();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              "接続しました [ 127.0.0.1 ]\n取得に 12 ミリ秒かかりました");

    // The context menu on the second line: コピー takes the selection, すべて選択 all.
    QGuiApplication::clipboard()->clear();
    // A plain click replaces the two-line selection, so the copy from the menu must give this one
    // line.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, rowAt(1));
    QContextMenuEvent event(QContextMenuEvent::Mouse, rowAt(1), viewport->mapToGlobal(rowAt(1)));
    QApplication::sendEvent(viewport, &event);
    QApplication::processEvents();
    QMenu* menu = nullptr;
    // The menu is known just as a child of the list. Taking a visible one passes over menus that
    // exist but are not open.
    for (QMenu* open : list->findChildren<QMenu*>()) {
        menu = open->isVisible() ? open : menu;
    }
    ASSERT_NE(menu, nullptr) << "no context menu";
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text().toStdString(), "コピー");
    EXPECT_EQ(actions[1]->text().toStdString(), "すべて選択");
    actions[0]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "切断されました [ 127.0.0.1 ]");
    actions[1]->trigger();
    actions[0]->trigger();
    // Three lines joined by two line feeds, with none after the last.
    EXPECT_EQ(QGuiApplication::clipboard()->text().count(QLatin1Char('\n')), 2);
    menu->close();

    // Ctrl+C belongs to the list only while it has the focus: in a text field
    // it copies the field's own selection, and from a button nothing, though
    // the log still has lines selected.
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, rowAt(0));
    auto* field = Child<QLineEdit>("Adjust");
    field->setText(QStringLiteral("-15"));
    for (QWidget* focus :
         {static_cast<QWidget*>(field), static_cast<QWidget*>(Child<QPushButton>("SaveSetup"))}) {
        SCOPED_TRACE(focus->objectName().toStdString());
        // A known text in the clipboard, so that a key press that copies nothing can be told from
        // one that copies.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        focus->setFocus();
        // In both rounds the field has its text selected and the log has a line selected. With the
        // focus on the button neither may reach the clipboard.
        field->selectAll();
        QTest::keyClick(focus, Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
                  focus == field ? "-15" : "before");
    }
}

TEST_F(TForm1Test, AWideLineStaysOneClippedRowThatNeverScrollsSideways) {
    Create();
    form->show();
    // 300 of a wide letter cannot fit into a list 282 px wide at the form's font.
    form->Log().Append(std::string(300, 'W'));
    form->Log().Append("short");
    QApplication::processEvents();
    auto* list = Child<QListWidget>("ListBox1");
    EXPECT_FALSE(list->wordWrap());
    EXPECT_EQ(list->textElideMode(), Qt::ElideNone);
    // The same height as the short line shows that the wide one was not wrapped.
    EXPECT_EQ(list->visualItemRect(list->item(0)).height(),
              list->visualItemRect(list->item(1)).height());
    // Selecting the wide line, even from the keyboard, leaves its start in view.
    list->setFocus();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 4));
    // The End and Right keys and scrollToItem are the ways in which a list view could move
    // sideways; after all of them the horizontal position must still be 0.
    QTest::keyClick(list, Qt::Key_End);
    QTest::keyClick(list, Qt::Key_Right);
    list->scrollToItem(list->item(0));
    QApplication::processEvents();
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    EXPECT_EQ(list->horizontalScrollBar()->value(), 0);
}

TEST_F(TForm1Test, DialupStartInManualUseOnlyLogs) {
    Create();
    form->Log().Append("old");
    Child<QPushButton>("Start")->click();
    // The earlier line is gone, so Start empties the log before it looks at the connection. The
    // dial-up callback returns 0, and the run ends there without touching the socket.
    EXPECT_EQ(LogLines(), std::vector<std::string>{"ダイヤルアップ接続されていません"});
    EXPECT_EQ(socket.activations, 0);
    EXPECT_EQ(quits, 0);
}

TEST_F(TForm1Test, CountsDownOnTheStartButtonThenFetches) {
    WriteSettings("[setup]\r\ntype=lan\r\n");
    // The number joined to -s is the countdown in ticks.
    Create({"adjust", "-s5"});
    EXPECT_EQ(form->Mode().AutoState, 1);
    form->show();
    EXPECT_EQ(LogLines(), std::vector<std::string>{kAutoRunLine});
    EXPECT_TRUE(form->Timer1().Enabled());

    auto* start = Child<QPushButton>("Start");
    std::vector<std::string> captions;
    for (int tick = 0; tick < 5; ++tick) {
        // Ticks are called directly and the event loop is not run in between, so the count does
        // not depend on real time.
        form->Timer1Timer();
        captions.push_back(start->text().toStdString());
    }
    const std::vector<std::string> expected{"スタート (残り 4 秒)", "スタート (残り 3 秒)",
                                            "スタート (残り 2 秒)", "スタート (残り 1 秒)",
                                            "スタート"};
    EXPECT_EQ(captions, expected);
    // The last tick of the countdown does what the button does and moves from state 1 to state 2,
    // where AutoCount starts again at 10 as the watchdog's count.
    EXPECT_EQ(form->Mode().AutoState, 2);
    EXPECT_EQ(form->Mode().AutoCount, 10);
    EXPECT_EQ(socket.activations, 1);
    EXPECT_TRUE(LogLines().empty()) << "Start clears the log";
}

TEST_F(TForm1Test, WatchdogClosesAnOpenConnectionThenTheWindow) {
    WriteSettings("[setup]\r\ntype=lan\r\n");
    Create({"adjust", "-S"});
    form->show();
    form->Timer1Timer();  // the fetch starts at the first tick
    auto* start = Child<QPushButton>("Start");
    EXPECT_EQ(start->text().toStdString(), "スタート");
    EXPECT_EQ(socket.activations, 1);
    // The server accepts but sends nothing, so the run can end through the watchdog alone.
    socket.Connect();
    for (int tick = 0; tick < 9; ++tick) {
        form->Timer1Timer();
    }
    // Nine ticks take the count from 10 to 1, which is not yet the end.
    EXPECT_EQ(quits, 0);
    form->Timer1Timer();  // the tenth
    EXPECT_FALSE(form->Timer1().Enabled());
    EXPECT_FALSE(socket.active);
    const auto lines = LogLines();
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines[1], "切断されました [ 192.0.2.10 ]");
    EXPECT_EQ(lines.back(), kEndOfRunLine);
    // The wait before closing goes to the fake clock, which adds up the milliseconds, so the test
    // does not take the five seconds.
    EXPECT_EQ(clock.sleptMs, 5000U);
    EXPECT_EQ(quits, 2) << "the disconnect handler closes, then the tick once more";
}

// A box whose loop runs inside the handler that failed, as a real modal box's
// does, until the program quits (or 5 s pass).
void AnswerWhenQuitting(const int& quits, std::vector<Box>& boxes, int& ticksWhileOpen,
                        const RunMode& mode) {
    // Takes the place of the fixture's answerer. It captures everything by reference, so the
    // arguments must stay alive for as long as boxes may be raised.
    ErrorBox::SetAnswerer([&](const QString& caption, const QString& text) {
        boxes.push_back({caption.toStdString(), text.toStdString()});
        // The watchdog counts down, so the fall of AutoCount from here to the end of the loop is
        // the number of ticks that ran inside the box.
        const int countAtOpen = mode.AutoCount;
        QElapsedTimer open;
        open.start();
        // The loop ends as soon as a quit is requested. The time limit is for the failing case,
        // where the test would hang if no tick came through.
        while (quits == 0 && open.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        ticksWhileOpen = countAtOpen - mode.AutoCount;
    });
}

// The countdown's own tick starts the fetch; its box stays open, and the
// timer's later ticks still run inside it, so the watchdog ends the run.
TEST_F(TForm1Test, TicksGoOnWhileTheTicksOwnBoxIsOpen) {
    WriteSettings("[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=abc\r\n");
    Create({"adjust", "-s1"});
    int ticksWhileOpen = 0;
    AnswerWhenQuitting(quits, boxes, ticksWhileOpen, form->Mode());
    // Eleven ticks are needed, one that starts the fetch and ten for the watchdog, and at this
    // interval they fit well inside the limit of the loops.
    form->Timer1().SetInterval(10);
    form->show();
    QElapsedTimer waited;
    waited.start();
    while (quits == 0 && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_EQ(boxes[0].text, "'abc' は整数ではありません.");
    // No connection was opened, so no disconnect handler adds a second request, unlike in the test
    // with a connected socket.
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(ticksWhileOpen, 10) << "the watchdog counted inside the box";
    EXPECT_FALSE(form->Timer1().Enabled());
    EXPECT_EQ(socket.activations, 0);
}

// A page held open with a correction that is no integer: the watchdog's
// deactivation raises the disconnect handler, which fails before its exit
// path. The window closes all the same, and the box closes with it.
TEST_F(TForm1Test, WatchdogClosesTheWindowWhenTheDisconnectHandlerFails) {
    // The value x is loaded without complaint and fails when it is needed as a number, after a
    // page has been read.
    WriteSettings("[setup]\r\ntype=lan\r\nadjust=x\r\n");
    Create({"adjust", "-s"});
    int ticksWhileOpen = 0;
    AnswerWhenQuitting(quits, boxes, ticksWhileOpen, form->Mode());
    form->show();
    const auto tick = [this] { GuardEvent([this] { form->Timer1Timer(); }); };
    tick();  // the fetch starts
    socket.Connect();
    socket.incoming = "Date.parse(\"10:00:30\")";
    // The size queued is that of the whole page text, so the time arrives in one piece.
    socket.receives.push_back(static_cast<int>(socket.incoming.size()));
    socket.OnRead();
    for (int i = 0; i < 10; ++i) {
        tick();
    }
    // One request and not two: the handler failed before its own close, so just the tick's is
    // left.
    EXPECT_EQ(quits, 1);
    // The message reads boxes[0], which is evaluated when the check has failed and a box is there.
    EXPECT_TRUE(boxes.empty()) << "the box closed with the program: " << boxes[0].text;
    EXPECT_FALSE(socket.active);
    EXPECT_EQ(LogLines()[1], "切断されました [ 192.0.2.10 ]");
    EXPECT_EQ(clock.sleptMs, 0U) << "the handler failed before its wait";
}

TEST_F(TForm1Test, DialupGateInUnattendedUseEndsTheProgram) {
    // The defaults choose dial-up and the callback reports no connection. In manual use that ends
    // in a log line; with -s nobody is there to read it, so the program quits at the first tick.
    Create({"adjust", "-s"});
    form->show();
    form->Timer1Timer();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(form->QuitPending());
    EXPECT_EQ(socket.activations, 0);
}

// The exit status of an unattended run is what its log decided; manual use
// ends with 0 whatever its log says.
TEST_F(TForm1Test, OnlyAnUnattendedRunEndsWithTheStatusOfItsOutcome) {
    Create({"adjust", "-s"});
    // An unattended run counts as failed until its log says otherwise.
    EXPECT_EQ(form->ExitStatus(), kExitNoTime) << "nothing read yet";
    form->Log().Append("30 秒のずれがあります");
    form->Log().Append(std::string(kStepFailedPrefix) + "x");
    form->Log().Append(kEndOfRunLine);
    // The end line comes after the failed step and does not change the status that the step's line
    // set.
    EXPECT_EQ(form->ExitStatus(), kExitNotSet);
    Create();
    form->Log().Append(std::string(kStepFailedPrefix) + "x");
    // The same failure line as above, but without -s it has no effect on the status.
    EXPECT_EQ(form->ExitStatus(), kExitClockSet);
}

TEST_F(TForm1Test, ManualUseNeverStartsTheTimer) {
    // A number set apart from -s and an unknown option both leave the form in manual use, while -s
    // alone or joined to its number starts an unattended run in the tests above.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"adjust"}, {"adjust", "-s", "30"}, {"adjust", "-x"}}) {
        Create(args);
        form->show();
        EXPECT_EQ(form->Mode().AutoState, 0);
        EXPECT_FALSE(form->Timer1().Enabled());
        EXPECT_TRUE(LogLines().empty());
    }
}

TEST_F(TForm1Test, BoxesCloseByThemselvesOnceQuitting) {
    WriteSettings("[setup]\r\ntype=lan\r\nproxy=on\r\nhost=127.0.0.1\r\nport=x\r\n");
    Create();
    // From here a quit is pending. The unusable port would raise a box at Start, as in the test of
    // a bad port, but now the answerer must not be asked.
    form->CloseMainWindow();
    Child<QPushButton>("Start")->click();
    EXPECT_TRUE(boxes.empty());
    form->CloseMainWindow();  // twice is harmless
    EXPECT_EQ(quits, 2);
}

// A fetch from the Start button whose page is 30 s ahead of the clock.
void FetchThirtySecondsAhead(test::FakeSocket& socket, test::FakeClock& clock, QPushButton* start) {
    // The clock is set before the click, so that the page's 10:00:30 is compared with a known
    // 10:00:00.
    clock.SetTimeOfDay(10, 0, 0);
    start->click();
    socket.Connect();
    socket.incoming = "Date.parse(\"10:00:30\")";
    socket.receives.push_back(static_cast<int>(socket.incoming.size()));
    socket.OnRead();
    // The callers look at the log and the attempts to set the clock after this, when the
    // connection has ended from the server's side.
    socket.PeerCloses();
}

TEST_F(TForm1Test, StartFallsBackFromOneWayOfSettingTheClockToTheNext) {
    WriteSettings("[setup]\r\ntype=lan\r\n");
    const std::string helperPath = HelperPathFor(ProgramPath());
    struct Row {
        const char* name;
        int processRefuses;         // errno of clock_settime in the window's process
        std::optional<int> helper;  // the helper's exit status; none: not installed
        std::string last;           // the log's last line (a prefix)
        bool helperRan, desktopAsked;
    };
    // The ways are tried in order, and the rows stop at different ones. A direct success ends the
    // chain; EPERM leads to the helper; exit status 4 from the helper leads on to the desktop;
    // exit status 5 ends the chain with a failure, and the desktop is not asked.
    const Row rows[] = {
        {"root, or a service granting the right", 0, 0, kClockSetLine, false, false},
        {"a user, helper installed with its capability", EPERM, 0, kClockSetLine, true, false},
        {"helper without its capability: the desktop is asked", EPERM, 4, kClockSetLine, true,
         true},
        {"helper refused by the kernel: final", EPERM, 5, "時刻を合わせられませんでした: ", true,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Assigned in place instead of making a new object, because the form and the direct way
        // are given references to this one.
        clock = test::FakeClock{};
        clock.refuseWith = row.processRefuses;
        std::vector<std::pair<std::string, long long>> helperRuns;
        DirectWay direct(clock);
        // Stands in for running the helper: it records the path and the offset and returns the
        // row's outcome, so no process is started.
        HelperWay helper(helperPath, [&](const std::string& path, long long offsetMs) {
            helperRuns.emplace_back(path, offsetMs);
            return row.helper ? HelperRun{0, true, *row.helper, false, {}}
                              : HelperRun{ENOENT, false, 0, false, {}};
        });
        test::FakeWay desktop;
        // The array's order is the order of the attempts. The chain gets pointers to locals of
        // this round.
        StepChain chain({&direct, &helper, &desktop});
        Create({"adjust"}, "", &chain);
        FetchThirtySecondsAhead(socket, clock, Child<QPushButton>("Start"));
        const auto lines = LogLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(row.last)) << lines.back();
        EXPECT_EQ(clock.setCalls.size(), 1U) << "the process always tries first, once";
        EXPECT_EQ(helperRuns.size(), row.helperRan ? 1U : 0U);
        if (row.helperRan) {
            // 30 s and the half second to the middle of the page's second,
            // in milliseconds.
            EXPECT_EQ(helperRuns[0], std::make_pair(helperPath, 30'500LL));
        }
        EXPECT_EQ(desktop.requests.size(), row.desktopAsked ? 1U : 0U);
        // The form has a pointer to the chain, which is destroyed at the end of this round, so the
        // form has to go first.
        form.reset();
    }
}

TEST_F(TForm1Test, APasswordDialogDoesNotHoldTheWindow) {
    WriteSettings("[setup]\r\ntype=lan\r\n");
    clock.refuseWith = EPERM;
    DirectWay direct(clock);
    HelperWay helper(HelperPathFor(ProgramPath()), [](const std::string&, long long) {
        // ENOENT, the helper is not installed. That sends the chain on to the desktop, as a helper
        // without its capability does.
        return HelperRun{ENOENT, false, 0, false, {}};
    });
    test::FakeWay desktop;
    desktop.holds = true;  // waits for the password
    test::FakeProbe probe;
    probe.active = true;
    StepChain chain({&direct, &helper, &desktop}, &probe);
    Create({"adjust"}, "", &chain);
    form->show();
    FetchThirtySecondsAhead(socket, clock, Child<QPushButton>("Start"));
    // The offset is logged, but no result yet: the request to the desktop is still open and
    // control has come back to the form.
    EXPECT_EQ(LogLines().back(), "30 秒のずれがあります");
    ASSERT_EQ(desktop.pending.size(), 1U);
    EXPECT_FALSE(desktop.requests[0].unattended) << "manual use may ask for a password";
    // The button can be used again while the request is pending, so the form is not blocked until
    // the user answers.
    EXPECT_TRUE(Child<QPushButton>("Start")->isEnabled());

    // The outcome is decided after the request was made and is handed over by Release, as an
    // answer to a password dialog would be.
    desktop.result = test::FakeWay::Fail("systemd-timedated が拒否しました: 認可されませんでした");
    desktop.Release();
    const auto lines = LogLines();
    ASSERT_GE(lines.size(), 2U);
    // The failure stands on the last line but one, because the warning about the active probe
    // follows it.
    const std::string& refused = lines[lines.size() - 2];
    EXPECT_TRUE(refused.starts_with("時刻を合わせられませんでした: ")) << refused;
    EXPECT_NE(refused.find("認可されませんでした"), std::string::npos) << refused;
    // The line gives both the desktop's reason and the command that would make the helper usable,
    // with the path derived from this program's own.
    EXPECT_NE(refused.find("setcap cap_sys_time+ep " + HelperPathFor(ProgramPath())),
              std::string::npos)
        << refused;
    EXPECT_EQ(lines.back(), kAutoSyncWarning);
}

}  // namespace
}  // namespace adjust
