// The window's login to a proxy that answers 407: the dialog comes, what is
// typed goes with the same request on a new connection, and "keep" puts it
// in a real keyring (gnome-keyring on a private bus) once the proxy took it;
// a cancelled dialog ends the fetch with the line that says where the tool
// looked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/keyring.h"
#include "app/logindialog.h"
#include "app/tform1.h"
#include "support/fakeclock.h"
#include "support/fakesocket.h"

namespace adjust {
namespace {

const std::string kChallenge =
    "HTTP/1.0 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n";

// A session bus of the test's own with an unlocked gnome-keyring on it.
class PrivateKeyring {
public:
    PrivateKeyring() {
        const QString dir = dir_.path();
        QDir().mkpath(dir + "/home");
        QDir().mkpath(dir + "/xdg");
        QFile::setPermissions(dir + "/xdg", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        Write("bus.conf", "<busconfig><type>session</type><listen>unix:path=" + dir.toStdString() +
                              "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow "
                              "eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        Write("unlock", "keyring-pw");
        QProcessEnvironment env;
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("HOME", dir + "/home");
        env.insert("XDG_RUNTIME_DIR", dir + "/xdg");
        env.insert("DBUS_SESSION_BUS_ADDRESS", Address());
        bus_.setProcessEnvironment(env);
        bus_.start("/usr/bin/dbus-daemon", {"--config-file=" + dir + "/bus.conf", "--nofork"});
        for (int n = 0; n < 100 && !QFile::exists(dir + "/bus"); ++n) {
            QThread::msleep(50);
        }
        keyring_.setProcessEnvironment(env);
        keyring_.start("/bin/sh", {"-c",
                                   "exec /usr/bin/gnome-keyring-daemon --foreground --unlock "
                                   "--components=secrets < " +
                                       dir + "/unlock"});
        connection_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(Address(), QStringLiteral("adjust-test-keyring")));
        // Up once it owns its name.
        for (int n = 0; n < 100 && !Up(); ++n) {
            QThread::msleep(50);
        }
    }
    ~PrivateKeyring() {
        connection_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("adjust-test-keyring"));
        for (QProcess* process : {&keyring_, &bus_}) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    bool Up() const {
        return connection_->isConnected() &&
               connection_->interface()->isServiceRegistered("org.freedesktop.secrets").value();
    }
    QString Address() const { return "unix:path=" + dir_.path() + "/bus"; }
    QDBusConnection Bus() const { return *connection_; }

private:
    void Write(const char* name, const std::string& text) {
        QFile file(dir_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }
    QTemporaryDir dir_;
    QProcess bus_;
    QProcess keyring_;
    std::unique_ptr<QDBusConnection> connection_;
};

class LoginDialogTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    test::FakeSocket socket;
    test::FakeClock clock;
    PrivateKeyring keyring;
    SecretServiceKeyring secrets{[this] { return keyring.Bus(); }};
    std::unique_ptr<TForm1> form;

    void SetUp() override {
        ASSERT_TRUE(keyring.Up());
        QFile file(dir.filePath("adjust.dat"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            "[setup]\r\ntype=lan\r\nproxy=on\r\nhost=proxy.test\r\nport=3128\r\n"
            "url=http://time.test/cgi-bin/JST.pl\r\n");
        file.close();
        const std::string program = dir.filePath("adjust").toStdString();
        form = std::make_unique<TForm1>(FormServices{socket,
                                                     clock,
                                                     [] { return 7; },
                                                     program,
                                                     {program},
                                                     [] {},
                                                     nullptr,
                                                     std::nullopt,
                                                     {&secrets},
                                                     &secrets,
                                                     nullptr,
                                                     true});
    }
    void TearDown() override { form.reset(); }

    // The proxy's answer to the connection made last; the error that escapes
    // the disconnect event (the socket reports it), or empty.
    std::string Answer(const std::string& reply) {
        socket.Connect();
        socket.incoming = reply;
        socket.receives = {static_cast<int>(reply.size()), 0};
        socket.OnRead();
        try {
            socket.PeerCloses();
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }

    // Fills the dialog once it is shown, and presses OK or キャンセル.
    void WhenTheDialogComes(const std::string& user, const std::string& password, bool keep,
                            bool ok) {
        auto* poll = new QTimer(form.get());
        QObject::connect(poll, &QTimer::timeout, poll, [=, this] {
            auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr) {
                return;
            }
            poll->deleteLater();
            ++dialogs;
            EXPECT_EQ(dialog->windowTitle().toStdString(), kLoginDialogTitle);
            dialog->findChild<QLineEdit*>("LoginUser")->setText(QString::fromStdString(user));
            auto* field = dialog->findChild<QLineEdit*>("LoginPassword");
            EXPECT_EQ(field->echoMode(), QLineEdit::Password);
            field->setText(QString::fromStdString(password));
            dialog->findChild<QCheckBox*>("LoginKeep")->setChecked(keep);
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            buttons->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });
        poll->start(20);
    }
    int dialogs = 0;
};

TEST_F(LoginDialogTest, TypedLoginGoesOnceAndKeepStoresItInTheKeyringOnceTaken) {
    WhenTheDialogComes("alice", "typed-pw", true, true);
    form->StartClick();
    EXPECT_EQ(Answer(kChallenge), "");
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(socket.activations, 2) << "a new connection for the login";
    socket.sent.clear();
    EXPECT_EQ(Answer("HTTP/1.0 200 OK\r\n\r\nno time here\r\n"), "");
    EXPECT_NE(socket.sent.find("\r\nProxy-Authorization: Basic YWxpY2U6dHlwZWQtcHc=\r\n\r\n"),
              std::string::npos)
        << socket.sent;

    std::string problem;
    const auto kept = secrets.Find("proxy.test:3128", "", problem);
    ASSERT_TRUE(kept) << problem;
    EXPECT_EQ(kept->user, "alice");
    EXPECT_EQ(kept->password.Text(), "typed-pw");

    // The next fetch takes it from the keyring, without a dialog.
    form->StartClick();
    EXPECT_EQ(Answer(kChallenge), "");
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(socket.activations, 4);
}

TEST_F(LoginDialogTest, ARefusedLoginIsNotKeptAndACancelledDialogIsALine) {
    WhenTheDialogComes("alice", "wrong-pw", true, true);
    form->StartClick();
    EXPECT_EQ(Answer(kChallenge), "");
    EXPECT_EQ(Answer(kChallenge), "プロキシ proxy.test:3128 がログイン (Basic) を拒みました");
    std::string problem;
    EXPECT_FALSE(secrets.Find("proxy.test:3128", "", problem)) << "a refused login is not kept";

    WhenTheDialogComes("alice", "", false, false);
    form->StartClick();
    EXPECT_EQ(Answer(kChallenge),
              "プロキシ proxy.test:3128 がログイン (Basic) を求めていますが、使えるログイン情報が"
              "ありません。探した所: キーリング、ログインの画面 (キャンセルされました)");
    EXPECT_EQ(socket.activations, 3) << "no second connection";
}

TEST_F(LoginDialogTest, ALoginWhoseRetryGotNoAnswerIsNotKept) {
    // The retry never reaches the proxy (a lost connection, a failed name
    // lookup, a CONNECT refused with 403 end alike): nothing says the proxy
    // took the login.
    WhenTheDialogComes("alice", "unproven-pw", true, true);
    form->StartClick();
    EXPECT_EQ(Answer(kChallenge), "");
    EXPECT_EQ(dialogs, 1);
    socket.FailsBeforeConnecting("接続できませんでした");
    std::string problem;
    EXPECT_FALSE(secrets.Find("proxy.test:3128", "", problem)) << "an unproven login is not kept";
    EXPECT_EQ(socket.activations, 2);
}

TEST_F(LoginDialogTest, OneDialogAtATime) {
    DialogCredential credential(form.get(), &secrets);
    std::optional<BasicLogin> inner;
    std::string innerProblem;
    LoginDialog* first = nullptr;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog == first) {
            return;
        }
        ++dialogs;
        first = dialog;
        poll.stop();
        // Another fetch's 407 while this dialog waits (a measurement's
        // readings run on inside its exec()).
        inner = credential.Find("proxy.test:3128", "", innerProblem);
        dialog->findChild<QLineEdit*>("LoginUser")->setText("alice");
        dialog->findChild<QLineEdit*>("LoginPassword")->setText("pw");
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    poll.start(20);
    // A second dialog over the first is counted and closed (from a timer of
    // its own: the first's is busy inside the first).
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, &guard, [&] {
        auto* dialog = qobject_cast<LoginDialog*>(QApplication::activeModalWidget());
        if (dialog != nullptr && first != nullptr && dialog != first) {
            ++dialogs;
            dialog->reject();
        }
    });
    guard.start(20);
    std::string problem;
    const std::optional<BasicLogin> outer = credential.Find("proxy.test:3128", "", problem);
    EXPECT_EQ(dialogs, 1);
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->user, "alice");
    EXPECT_FALSE(inner);
    EXPECT_EQ(innerProblem, "ログインの画面はもう開いています");
}

}  // namespace
}  // namespace adjust
