// Real proxies (squid, tinyproxy, apache) on loopback.
#include "proxies.h"
#include "harness_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/capabilities.h"

// Runs one of three real proxies on a loopback port, with its configuration, logs and pid file in
// a sandbox. The constructor calls Start up to three times; each call picks a port, writes the
// configuration, launches the child and polls until the port accepts a connection. A start that
// returns false leaves its reason in problem_, and the destructor kills the child.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace detail;

// --- proxies ---------------------------------------------------------------

namespace {

// Gives "ConnectPort 443\n" for port 443. An empty list gives no lines, and tinyproxy then allows
// CONNECT to any port. The other two proxies do not use the list.
std::string ConnectPortLines(const std::vector<std::uint16_t>& ports) {
    std::string lines;
    for (const std::uint16_t port : ports) {
        lines += "ConnectPort " + std::to_string(port) + "\n";
    }
    return lines;
}

}  // namespace

std::string Proxy::Program(Kind kind) {
    const std::string path = kind == Kind::Squid       ? ADJUST_E2E_SQUID
                             : kind == Kind::Tinyproxy ? ADJUST_E2E_TINYPROXY
                                                       : ADJUST_E2E_APACHE;
    // An empty result stands for a proxy that cannot be run, whether the build gave no path or the
    // file is not executable by this user; Start turns it into "not installed".
    return !path.empty() && access(path.c_str(), X_OK) == 0 ? path : std::string();
}

namespace {

// squid's access rules: anyone, or only a login checked against an empty
// password file (its basic helper is started, and never asked: a request
// without a login gets the 407 at once).
std::string SquidAccess(bool askLogin, const std::string& dir) {
    if (!askLogin) {
        return "http_access allow all\n";
    }
    return "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + dir +
           "/passwd\n"
           "auth_param basic children 1 startup=1\n"
           "auth_param basic realm adjust test\n"
           "acl login proxy_auth REQUIRED\n"
           "http_access allow login\n"
           "http_access deny all\n";
}

}  // namespace

Proxy::Proxy(Kind kind, std::vector<std::uint16_t> connectPorts, std::string squidAccess,
             std::vector<std::string> env)
    : connectPorts_(std::move(connectPorts)),
      squidAccess_(std::move(squidAccess)),
      env_(std::move(env)) {
    for (int attempt = 0; attempt < 3 && !up_; ++attempt) {
        up_ = Start(kind);
    }
}

Proxy::Proxy(Kind kind, std::vector<std::uint16_t> connectPorts, bool askLogin)
    : connectPorts_(std::move(connectPorts)), askLogin_(askLogin) {
    // The port is chosen free and then handed over, so another process can
    // take it in between; try again then.
    for (int attempt = 0; attempt < 3 && !up_; ++attempt) {
        up_ = Start(kind);
    }
}

Proxy::~Proxy() {
    if (child_) {
        child_->Kill();
    }
    if (!instance_.empty()) {
        RemoveSharedMemory(instance_ + "-");
    }
}

bool Proxy::Start(Kind kind) {
    if (child_) {
        child_->Kill();
        child_.reset();
    }
    if (!instance_.empty()) {
        RemoveSharedMemory(instance_ + "-");
        instance_.clear();
    }
    const std::string program = Program(kind);
    if (program.empty()) {
        problem_ = "not installed";
        return false;
    }
    {
        const int probe = ListenOnLoopback(1, port_);
        close(probe);
    }
    const std::string dir = sandbox_.Dir().string();
    const std::string port = std::to_string(port_);
    std::vector<std::string> command;
    if (kind == Kind::Squid) {
        // Memory only, no helpers, no lookups of its own; logs stay here.
        // Names from a hosts file of its own, where localhost is 127.0.0.1
        // alone, as the test origins listen: squid keeps only the last
        // address a hosts file gives a name, and Debian's stock /etc/hosts
        // names localhost ::1 after 127.0.0.1 (squid then answers 503).
        sandbox_.Write("hosts", "127.0.0.1 localhost\n");
        sandbox_.Write("passwd", "");
        const std::string access =
            squidAccess_.empty() ? SquidAccess(askLogin_, dir) : squidAccess_;
        sandbox_.Write("squid.conf", "http_port 127.0.0.1:" + port +
                                         "\n"
                                         "pinger_enable off\n"
                                         "dns_nameservers 127.0.0.1\n"
                                         "hosts_file " +
                                         dir +
                                         "/hosts\n"
                                         "visible_hostname localhost\n"
                                         "cache_mem 8 MB\n"
                                         "cache deny all\n"
                                         "pid_filename " +
                                         dir + "/squid.pid\n" + "cache_log " + dir +
                                         "/cache.log\n"
                                         "access_log none\n"
                                         "cache_store_log none\n"
                                         "coredump_dir " +
                                         dir +
                                         "\n"
                                         "netdb_filename none\n"
                                         "shutdown_lifetime 0 seconds\n" +
                                         access);
        // An instance name of its own: squid names its shared-memory
        // segments (/dev/shm/NAME-cf__*.shm) after it, and the default name
        // clashes with a system squid or another test run's. This process's
        // number and the port (unique while it runs) make it ours alone, so
        // that its segments can be removed without touching anyone else's.
        instance_ = "adjusttest" + std::to_string(getpid()) + "x" + port;
        command = {program, "-N", "-n", instance_, "-f", dir + "/squid.conf"};
    } else if (kind == Kind::Apache) {
        // A forward proxy in one process in the foreground; all its files
        // stay here.
        const std::string modules = ADJUST_E2E_APACHE_MODULES;
        sandbox_.Write("apache.conf", "ServerRoot \"" + dir +
                                          "\"\n"
                                          "ServerName localhost\n"
                                          "Listen 127.0.0.1:" +
                                          port +
                                          "\n"
                                          "PidFile " +
                                          dir +
                                          "/apache.pid\n"
                                          "ErrorLog " +
                                          dir +
                                          "/error.log\n"
                                          "DefaultRuntimeDir " +
                                          dir +
                                          "\n"
                                          "Mutex file:" +
                                          dir +
                                          " default\n"
                                          "LoadModule mpm_event_module " +
                                          modules +
                                          "/mod_mpm_event.so\n"
                                          "LoadModule authz_core_module " +
                                          modules +
                                          "/mod_authz_core.so\n"
                                          "LoadModule proxy_module " +
                                          modules +
                                          "/mod_proxy.so\n"
                                          "LoadModule proxy_http_module " +
                                          modules +
                                          "/mod_proxy_http.so\n"
                                          "ProxyRequests On\n"
                                          "<Proxy \"*\">\n"
                                          "Require all granted\n"
                                          "</Proxy>\n");
        command = {program, "-f", dir + "/apache.conf", "-X"};
    } else {
        sandbox_.Write("tinyproxy.conf", "Port " + port +
                                             "\n"
                                             "Listen 127.0.0.1\n"
                                             "Timeout 60\n"
                                             "MaxClients 16\n"
                                             "LogLevel Info\n"
                                             "LogFile \"" +
                                             dir + "/tinyproxy.log\"\n" + "PidFile \"" + dir +
                                             "/tinyproxy.pid\"\n"
                                             "Allow 127.0.0.1\n"
                                             "DisableViaHeader Yes\n" +
                                             ConnectPortLines(connectPorts_));
        command = {program, "-d", "-c", dir + "/" + "tinyproxy.conf"};
    }
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!Dropped(*entry)) {
            env.emplace_back(*entry);
        }
    }
    env.push_back("HOME=" + sandbox_.File("home").string());
    env.insert(env.end(), env_.begin(), env_.end());
    child_ = std::make_unique<Child>(AsRunner(command), env, sandbox_.Dir());
    const TimePoint limit = SteadyClock::now() + std::chrono::seconds(15);
    while (SteadyClock::now() < limit) {
        if (!child_->Running()) {
            problem_ = "ended at start: " + child_->ErrorText() + sandbox_.Read("cache.log") +
                       sandbox_.Read("tinyproxy.log") + sandbox_.Read("error.log");
            return false;
        }
        if (ConnectsTo(port_)) {
            // squid made its segments before it listened, and alone (no
            // workers) it never opens them again by name: they go now, so
            // that none is left behind however this process ends.
            if (!instance_.empty()) {
                RemoveSharedMemory(instance_ + "-");
            }
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "did not listen within 15 s: " + child_->ErrorText();
    return false;
}

}  // namespace e2e
