// Negotiate through real squid (negotiate_kerberos_auth) against a real MIT
// KDC on loopback with a realm of its own, everything run as the runner: a
// user's ticket logs in for plain requests and for CONNECT; without a ticket,
// or with an expired one, the unattended run ends with a line that says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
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

// Goes into both configuration files and the proxy's service name, so that client, KDC and squid
// helper agree on one realm. Clients place localhost in it through the domain_realm entry.
const std::string kRealm = "ADJUST.TEST";

// Binds to port 0, so the kernel picks a free port, and reads the number back with getsockname.
// The socket is closed before returning so that the KDC can bind the same number itself.
std::uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A KDC of our own: its database, the proxy's service key and the user's key
// in keytabs, and the client configuration that finds it.
class Realm {
public:
    // Builds the realm in order: configuration, database, principals, keytabs, then the KDC. The
    // first failure is kept in problem_ and the KDC is not started, so a test must check Problem()
    // before using the realm.
    Realm() {
        const std::string dir = box_.Dir().string();
        const std::string port = std::to_string(FreeLoopbackPort());
        // Host names are taken as written, without DNS, so a client going to localhost asks for
        // HTTP/localhost, the very principal made below. A udp_preference_limit of 1 makes clients
        // try TCP first.
        box_.Write("krb5.conf", "[libdefaults]\n default_realm = " + kRealm +
                                    "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                    " dns_canonicalize_hostname = false\n rdns = false\n"
                                    " udp_preference_limit = 1\n"
                                    "[realms]\n " +
                                    kRealm + " = {\n  kdc = 127.0.0.1:" + port +
                                    "\n }\n[domain_realm]\n localhost = " + kRealm + "\n");
        box_.Write("kdc.conf", "[kdcdefaults]\n kdc_listen = 127.0.0.1:" + port +
                                   "\n kdc_tcp_listen = 127.0.0.1:" + port + "\n[realms]\n " +
                                   kRealm + " = {\n  database_name = " + dir +
                                   "/principal\n  key_stash_file = " + dir +
                                   "/stash\n  acl_file = " + dir +
                                   "/kadm5.acl\n }\n[logging]\n kdc = FILE:" + dir + "/kdc.log\n");
        // -s stashes the master key in a file, which lets krb5kdc open the database later without
        // asking for the password.
        problem_ = Run({"/usr/sbin/kdb5_util", "create", "-s", "-r", kRealm, "-P", "master-pw"});
        // A principal must exist before ktadd can write its key, so both addprinc queries come
        // first. The keys are random: alice has no password and can log in only through her
        // keytab.
        for (const std::string& query : {std::string("addprinc -randkey alice"),
                                         std::string("addprinc -randkey HTTP/localhost"),
                                         "ktadd -k " + dir + "/http.keytab HTTP/localhost",
                                         "ktadd -k " + dir + "/alice.keytab alice"}) {
            if (problem_.empty()) {
                problem_ = Run({"/usr/sbin/kadmin.local", "-q", query});
            }
        }
        // Leaves kdc_ null.
        if (!problem_.empty()) {
            return;
        }
        // -n keeps krb5kdc in the foreground, so the child watched here is the KDC itself and not
        // a parent that exits at once.
        kdc_ = std::make_unique<Child>(detail::AsRunner({"/usr/sbin/krb5kdc", "-n"}), Env(),
                                       box_.Dir());
        // Up to 100 tries 50 ms apart, about five seconds, for the KDC to accept TCP connections.
        // Without the wait a first kinit could come before it listens.
        for (int n = 0; n < 100 && !detail::ConnectsTo(static_cast<std::uint16_t>(std::stoi(port)));
             ++n) {
            std::this_thread::sleep_for(50ms);
        }
        // krb5kdc logs to a file by its configuration, so the reason for an early end may be there
        // and not on standard error.
        if (!kdc_->Running()) {
            problem_ = "krb5kdc ended: " + kdc_->ErrorText() + box_.Read("kdc.log");
        }
    }
    const std::string& Problem() const { return problem_; }

    // The variables every Kerberos client of this realm is given.
    std::vector<std::string> Env() const {
        // The configuration paths keep the tools off the machine's own Kerberos setup.
        // KRB5RCACHETYPE=none turns off the replay cache.
        return {"KRB5_CONFIG=" + box_.File("krb5.conf").string(),
                "KRB5_KDC_PROFILE=" + box_.File("kdc.conf").string(), "KRB5RCACHETYPE=none",
                "PATH=/usr/bin:/bin"};
    }
    std::string ServiceKeytab() const { return box_.File("http.keytab").string(); }

    // kinit as alice into the cache `cache` (a file of `where`), for `life`.
    std::string Kinit(const Sandbox& where, const std::string& life) const {
        // -k with -t takes the key from the keytab, so nothing prompts for a password. Returns an
        // empty string on success, otherwise the failure text.
        return Run({"/usr/bin/kinit", "-l", life, "-c", "FILE:" + where.File("cc").string(), "-k",
                    "-t", box_.File("alice.keytab").string(), "alice"});
    }

private:
    // Waits up to 30 seconds for the command. A timeout and a non-zero exit both count as failure;
    // the exit code is read only once the command has ended.
    std::string Run(const std::vector<std::string>& command) const {
        Child child(detail::AsRunner(command), Env(), box_.Dir());
        if (!child.WaitForExit(30s) || child.ExitCode() != 0) {
            return command[0] + " failed: " + child.ErrorText();
        }
        return {};
    }

    // Declared before kdc_ and so destroyed after it: the directory holds the database and log
    // that the KDC uses.
    Sandbox box_;
    std::unique_ptr<Child> kdc_;
    std::string problem_;
};

// squid takes the first http_access rule that matches, so the allow for logged-in users must stand
// before the deny.
std::string SquidNegotiate(const Realm& realm) {
    return "auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -s "
           "HTTP/localhost@" +
           kRealm + " -k " + realm.ServiceKeytab() +
           "\n"
           "auth_param negotiate children 2\n"
           "auth_param negotiate keep_alive off\n"
           "acl authed proxy_auth REQUIRED\n"
           "http_access allow authed\n"
           "http_access deny all\n";
}

class Kerberos : public ProgramTest {};

TEST_F(Kerberos, ATicketLogsInToSquidAndNoneOrAnExpiredOneIsALine) {
    const Realm realm;
    ASSERT_EQ(realm.Problem(), "");
    std::vector<std::string> squidEnv = realm.Env();
    squidEnv.push_back("KRB5_KTNAME=" + realm.ServiceKeytab());
    struct Row {
        std::string name;
        bool https;
        std::optional<std::string> life;  // of the ticket; none: no ticket
        std::string problem;              // empty: the login works
    };
    // Made before the rows start: making them forks, which must not meet a
    // row's copy of the program while it is open for writing.
    (void)adjust::test::TestCertificates();
    const std::vector<Row> rows = {
        {"ticket, plain", false, "1h", ""},
        {"ticket, CONNECT", true, "1h", ""},
        {"no ticket", false, std::nullopt, "Kerberos のチケット ("},
        {"expired ticket", false, "1s", "Kerberos のチケット ("},
    };
    // Rows run at the same time and share only the realm; each has its own squid, ticket cache and
    // origin.
    ForAllAtOnce(rows, [&](const Row& row) {
        Proxy squid(Proxy::Kind::Squid, {}, SquidNegotiate(realm), squidEnv);
        ASSERT_TRUE(squid.Up()) << squid.Problem();
        // Without a ticket the cache file is never made, yet KRB5CCNAME still names it, so no
        // ticket from a default cache can slip in.
        Sandbox cache;
        if (row.life) {
            ASSERT_EQ(realm.Kinit(cache, *row.life), "");
        }
        // The ticket lives one second; after 2.5 seconds it has expired but is still in the cache.
        // A row without a ticket compares unequal and does not wait.
        if (row.life == "1s") {
            std::this_thread::sleep_for(2500ms);
        }
        std::vector<std::string> env = realm.Env();
        env.push_back("KRB5CCNAME=FILE:" + cache.File("cc").string());
        env.emplace_back("CREDENTIALS_DIRECTORY");
        const ProxiedOrigin origin(row.https, 30);
        env.insert(env.end(), origin.Env().begin(), origin.Env().end());
        // The proxy by the name its service key is for.
        const std::string settings = SettingsText({{"type", "lan"},
                                                   {"proxy", "on"},
                                                   {"host", "localhost"},
                                                   {"port", std::to_string(squid.Port())},
                                                   {"url", origin.Url()}});
        ProgramRun run({"-s"}, settings, false, env);
        ASSERT_TRUE(run.Process().WaitForExit(40s)) << run.Transcript();
        if (row.problem.empty()) {
            // This line shows that squid did ask for a login, and that the page did not simply
            // pass through.
            EXPECT_TRUE(run.HasLine("プロキシにログインして、もう一度取得します (Negotiate)"))
                << run.Transcript();
            // The step is asked for and recorded, but the run is not allowed to set the clock,
            // hence kExitNotSet after a fetch that worked.
            ExpectOneStep(run.ClockCalls(), 30);
            EXPECT_EQ(run.Process().ExitCode(), kExitNotSet) << run.Transcript();
            return;
        }
        EXPECT_THAT(run.Process().ErrorText(),
                    HasSubstr("がログイン (Negotiate) を求めていますが、使えるログイン情報があり"
                              "ません。探した所: " +
                              row.problem))
            << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        // Both failing rows expect the same opening words; only this tells an expired ticket from
        // a missing one.
        if (row.life) {
            EXPECT_THAT(run.Process().ErrorText(), HasSubstr("expired")) << run.Transcript();
        }
    });
}

}  // namespace
}  // namespace e2e
