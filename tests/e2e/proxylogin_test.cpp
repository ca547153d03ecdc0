// A proxy that asks for a login: real squid with basic_ncsa_auth, the
// password from the service's credential file, for plain requests and for
// CONNECT; a wrong and a missing login in unattended runs; the exact bytes of
// the two requests a login takes; and the password nowhere it must not be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "harness_internal.h"
#include "program.h"
#include "proxiedorigin.h"
#include "proxies.h"
#include "sandbox.h"
#include "servers.h"
#include "support/tlsorigin.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUser = "alice";
const std::string kPassword = "S3cret-pass-34";
// openssl passwd -1 -salt adjust34 S3cret-pass-34
const std::string kPasswordHash = "$1$adjust34$7hXM7LvpraFLFAJHaSc4q/";
// base64("alice:S3cret-pass-34"): the header that carries it.
const std::string kBasicValue = "YWxpY2U6UzNjcmV0LXBhc3MtMzQ=";
const std::string kLoggingIn = "プロキシにログインして、もう一度取得します (Basic)";

// squid asking for a Basic login checked against a password file of ours.
class BasicSquid {
public:
    BasicSquid() {
        box_.Write("passwd", kUser + ":" + kPasswordHash + "\n");
        proxy_.emplace(Proxy::Kind::Squid, std::vector<std::uint16_t>{},
                       "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                           box_.File("passwd").string() +
                           "\n"
                           "auth_param basic children 2\n"
                           "auth_param basic realm adjust test\n"
                           "acl authed proxy_auth REQUIRED\n"
                           "http_access allow authed\n"
                           "http_access deny all\n",
                       std::vector<std::string>{});
    }
    Proxy& Get() { return *proxy_; }

private:
    Sandbox box_;
    std::optional<Proxy> proxy_;
};

// A service's credential folder holding `password` as proxy-password.
class Credentials {
public:
    explicit Credentials(const std::string& password) { box_.Write("proxy-password", password); }
    std::string Env() const { return "CREDENTIALS_DIRECTORY=" + box_.Dir().string(); }

private:
    Sandbox box_;
};

std::string Settings(std::uint16_t proxy, const std::string& url, bool withUser = true) {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"type", "lan"}, {"proxy", "on"}, {"host", "127.0.0.1"}, {"port", std::to_string(proxy)},
        {"adjust", "0"}, {"url", url}};
    if (withUser) {
        keys.emplace_back("proxyuser", kUser);
    }
    return SettingsText(keys);
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a running program shows of itself to others: its command line and
// environment, read while it runs (NUL-separated).
std::string ProcessFace(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return FileText(proc + "/cmdline") + "\n" + FileText(proc + "/environ");
}

// The password and the header made of it appear in none of the places that
// others or a journal can read.
void ExpectNoSecretIn(const std::string& where, const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr(kPassword))) << where;
    EXPECT_THAT(text, Not(HasSubstr(kBasicValue))) << where;
}

class ProxyLoginRun : public ProgramTest {};

TEST_F(ProxyLoginRun, BasicFromTheCredentialFileThroughSquidPlainAndConnect) {
    struct Row {
        std::string name;
        bool https;
    };
    // Made before the rows start: making them forks, which must not meet a
    // row's copy of the program while it is open for writing.
    (void)adjust::test::TestCertificates();
    const std::vector<Row> rows = {{"plain", false}, {"CONNECT", true}};
    ForAllAtOnce(rows, [](const Row& row) {
        BasicSquid squid;
        ASSERT_TRUE(squid.Get().Up()) << squid.Get().Problem();
        const Credentials credentials(kPassword + "\n");
        std::vector<std::string> env = {credentials.Env()};
        ProxiedOrigin origin(row.https, 30);
        env.insert(env.end(), origin.Env().begin(), origin.Env().end());
        ProgramRun run({"-s"}, Settings(squid.Get().Port(), origin.Url()), false, env);
        // Seen by others while it runs.
        std::string face;
        for (int n = 0; n < 20 && run.Process().Running(); ++n) {
            face += ProcessFace(run.Process().Pid());
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNotSet) << "a time was read: " << run.Transcript();
        EXPECT_TRUE(run.HasLine(kLoggingIn)) << run.Transcript();
        EXPECT_TRUE(run.HasLine("30 秒のずれがあります")) << run.Transcript();
        ExpectOneStep(run.ClockCalls(), 30);
        EXPECT_EQ(origin.VisitCount(), 1U);
        ExpectNoSecretIn("the running program's command line and environment", face);
        ExpectNoSecretIn("the transcript", run.Transcript());
        ExpectNoSecretIn("the settings file", run.Folder().Read("adjust.dat"));
        EXPECT_FALSE(face.empty());
    });
}

TEST_F(ProxyLoginRun, AWrongOrMissingLoginEndsTheUnattendedRunWithALineAndNoStep) {
    struct Row {
        std::string name;
        std::optional<std::string> password;  // in the credential file
        bool withUser;
        std::string line;  // on standard error
    };
    const std::vector<Row> rows = {
        {"wrong password", "not-the-password", true,
         "プロキシ 127.0.0.1:PORT がログイン (Basic) を拒みました"},
        {"no credential", std::nullopt, true,
         "プロキシ 127.0.0.1:PORT がログイン (Basic) を求めていますが、使えるログイン情報がありま"
         "せん。探した所: systemd の資格情報 proxy-password (CREDENTIALS_DIRECTORY なし)、キーリ"
         "ング (D-Bus のセッションバスに接続できません)"},
        {"no user name", kPassword, false,
         "プロキシ 127.0.0.1:PORT がログイン (Basic) を求めていますが、使えるログイン情報がありま"
         "せん。探した所: systemd の資格情報 proxy-password (ユーザー名がありません: 設定 "
         "proxyuser)、キーリング (D-Bus のセッションバスに接続できません)"},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        BasicSquid squid;
        ASSERT_TRUE(squid.Get().Up()) << squid.Get().Problem();
        TimeServer origin(Reply::Page, 30);
        std::optional<Credentials> credentials;
        std::vector<std::string> env;
        if (row.password) {
            credentials.emplace(*row.password);
            env.push_back(credentials->Env());
        } else {
            env.emplace_back("CREDENTIALS_DIRECTORY");
        }
        ProgramRun run({"-s"},
                       Settings(squid.Get().Port(), ProxiedUrl(origin.Port()), row.withUser), false,
                       env);
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        std::string line = row.line;
        line.replace(line.find("PORT"), 4, std::to_string(squid.Get().Port()));
        EXPECT_THAT(run.Process().ErrorText(), HasSubstr(line)) << run.Transcript();
        EXPECT_TRUE(run.HasLine(line)) << "in the log too\n" << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        EXPECT_TRUE(origin.Visits().empty());
        EXPECT_EQ(run.HasLine(kLoggingIn), row.name == "wrong password") << run.Transcript();
        ExpectNoSecretIn("the transcript", run.Transcript());
    });
}

// The request a login takes is the first one with one header more, after
// the others, on a new connection; a 407 to that one ends the fetch.
TEST_F(ProxyLoginRun, TheLoginGoesOnceOnANewConnectionWithTheRequestUnchanged) {
    const std::string challenge =
        "HTTP/1.0 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n";
    ScriptedServer proxy([&](ScriptedServer::Peer& peer) { (void)peer.Send(challenge); });
    const Credentials credentials(kPassword);
    ProgramRun run({"-s"}, Settings(proxy.Port(), kUrl), false, {credentials.Env()});
    ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
    const auto visits = proxy.Visits();
    ASSERT_EQ(visits.size(), 2U) << run.Transcript();
    const std::string plain =
        "GET " + kUrl +
        " HTTP/1.0\r\nConnection: close\r\nPragma: no-cache\r\nHost: " ADJUST_E2E_TIME_HOST "\r\n";
    EXPECT_EQ(visits[0].request, plain + "\r\n");
    EXPECT_EQ(visits[1].request, plain + "Proxy-Authorization: Basic " + kBasicValue + "\r\n\r\n");
    EXPECT_THAT(run.Process().ErrorText(), HasSubstr("がログイン (Basic) を拒みました"))
        << run.Transcript();
    EXPECT_TRUE(run.ClockCalls().empty());
    EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
}

// A session bus of our own and on it an unlocked gnome-keyring, none, or
// (`Slow`) a Secret Service that the bus starts and that never comes, so
// calls to it wait; all run as the runner.
class Keyring {
public:
    enum class Kind { Unlocked, None, Slow };
    explicit Keyring(Kind kind) {
        const std::string dir = box_.Dir().string();
        std::string services;
        if (kind == Kind::Slow) {
            std::filesystem::create_directory(box_.File("services"));
            box_.Write("services/org.freedesktop.secrets.service",
                       "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 20\n");
            services = "<servicedir>" + dir + "/services</servicedir>";
        }
        box_.Write("bus.conf",
                   "<busconfig><type>session</type><listen>unix:path=" + dir + "/bus</listen>" +
                       services +
                       "<auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        bus_ = std::make_unique<Child>(
            detail::AsRunner(
                {"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork"}),
            Env(), box_.Dir());
        for (int n = 0; n < 100 && !std::filesystem::exists(box_.File("bus")); ++n) {
            std::this_thread::sleep_for(50ms);
        }
        if (kind == Kind::Unlocked) {
            box_.Write("unlock", "keyring-pw");
            keyring_ = std::make_unique<Child>(
                detail::AsRunner({"/bin/sh", "-c",
                                  "exec /usr/bin/gnome-keyring-daemon --foreground --unlock "
                                  "--components=secrets < " +
                                      dir + "/unlock"}),
                Env(), box_.Dir());
            // Up once it answers.
            for (int n = 0;
                 n < 100 &&
                 !Run({"/usr/bin/secret-tool", "search", "application", "adjust-probe"}).empty();
                 ++n) {
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    std::string Address() const { return "unix:path=" + box_.File("bus").string(); }
    std::vector<std::string> Env() const {
        return {"PATH=/usr/bin:/bin", "HOME=" + box_.File("home").string(),
                "XDG_RUNTIME_DIR=" + box_.File("xdg").string(),
                "DBUS_SESSION_BUS_ADDRESS=" + Address()};
    }
    // secret-tool as a user runs it; the password goes in on its standard
    // input, never on a command line.
    std::string Store(const std::string& proxy, const std::string& user,
                      const std::string& password) {
        box_.Write("secret", password);
        return Run({"/bin/sh", "-c",
                    "exec /usr/bin/secret-tool store --label='adjust proxy' application adjust "
                    "proxy " +
                        proxy + " user " + user + " < " + box_.File("secret").string()});
    }
    std::string Lock() {
        return Run({"/usr/bin/dbus-send", "--session", "--print-reply",
                    "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service.Lock",
                    "array:objpath:/org/freedesktop/secrets/collection/login"});
    }

private:
    std::string Run(const std::vector<std::string>& command) const {
        Child child(detail::AsRunner(command), Env(), box_.Dir());
        if (!child.WaitForExit(10s) || child.ExitCode() != 0) {
            return command.back() + " failed: " + child.ErrorText();
        }
        return {};
    }

    Sandbox box_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> keyring_;
};

TEST_F(ProxyLoginRun, TheKeyringGivesUserAndPasswordAfterTheCredentialFile) {
    struct Row {
        std::string name;
        Keyring::Kind keyring;
        bool locked;          // its collection locked after the login was stored
        bool credential;      // the right password in the credential file, the keyring's wrong
        std::string problem;  // empty: the login works
    };
    const std::vector<Row> rows = {
        {"from the keyring", Keyring::Kind::Unlocked, false, false, ""},
        {"the credential file first", Keyring::Kind::Unlocked, false, true, ""},
        {"locked keyring", Keyring::Kind::Unlocked, true, false,
         "キーリング (キーリングがロックされています)"},
        {"no Secret Service", Keyring::Kind::None, false, false,
         "キーリング (Secret Service がセッションバスにありません)"},
        {"a keyring that never answers", Keyring::Kind::Slow, false, false,
         "キーリング (キーリングが 2000 ms 以内に答えません)"},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        BasicSquid squid;
        ASSERT_TRUE(squid.Get().Up()) << squid.Get().Problem();
        TimeServer origin(Reply::Page, 30);
        Keyring keyring(row.keyring);
        const std::string proxy = "127.0.0.1:" + std::to_string(squid.Get().Port());
        if (row.keyring == Keyring::Kind::Unlocked) {
            ASSERT_EQ(keyring.Store(proxy, kUser, row.credential ? "wrong" : kPassword), "");
        }
        if (row.locked) {
            ASSERT_EQ(keyring.Lock(), "");
        }
        std::optional<Credentials> credentials;
        std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.Address()};
        if (row.credential) {
            credentials.emplace(kPassword);
            env.push_back(credentials->Env());
        } else {
            env.emplace_back("CREDENTIALS_DIRECTORY");
        }
        // No proxyuser: the keyring names the user (the credential file
        // needs it from the settings).
        ProgramRun run({"-s"},
                       Settings(squid.Get().Port(), ProxiedUrl(origin.Port()), row.credential),
                       false, env);
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        if (row.problem.empty()) {
            EXPECT_TRUE(run.HasLine(kLoggingIn)) << run.Transcript();
            ExpectOneStep(run.ClockCalls(), 30);
            EXPECT_EQ(run.Process().ExitCode(), kExitNotSet) << run.Transcript();
        } else {
            EXPECT_THAT(run.Process().ErrorText(), HasSubstr(row.problem)) << run.Transcript();
            EXPECT_TRUE(run.ClockCalls().empty());
            EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        }
        ExpectNoSecretIn("the transcript", run.Transcript());
        // The unattended run waits for the keyring, at most its bound.
        ExpectSeconds(SecondsBetween(run.Process().StartedAt(), run.Process().EndedAt()), 5.0, 9.0,
                      "start to exit");
    });
}

}  // namespace
}  // namespace e2e
