// The Linux dial-up layer against real kernel links. Every test that makes
// links does so in a child process inside a network namespace of its own:
// the links vanish with the child whatever happens, and the host's own
// interfaces are never touched. Tun devices named ppp* stand in for PPP links
// (this kernel may have no PPP driver): they are point-to-point, running only
// while a process holds them open, and take addresses like a PPP link.
#include <net/if.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/ipv6.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dialup/dialupstate.h"
#include "platform/raslinks.h"
#include "platform/uniquefd.h"

namespace adjust {
namespace {

TEST(IsDialupLinkTest, PppTypeOrPppNamedPointToPoint) {
    struct Row {
        const char* name;
        unsigned type;
        unsigned flags;
        bool dialup;
    };
    const Row rows[] = {
        {"ppp0", ARPHRD_PPP, IFF_POINTOPOINT | IFF_UP, true},
        {"wan", ARPHRD_PPP, 0, true},  // a PPP link under any name
        {"ppp1", ARPHRD_NONE, IFF_POINTOPOINT, true},
        {"ppp0", ARPHRD_ETHER, IFF_BROADCAST | IFF_UP, false},  // named so, but a LAN card
        {"tun0", ARPHRD_NONE, IFF_POINTOPOINT | IFF_UP, false},
        {"eth0", ARPHRD_ETHER, IFF_BROADCAST | IFF_UP | IFF_RUNNING, false},
        {"lo", ARPHRD_LOOPBACK, IFF_LOOPBACK | IFF_UP | IFF_RUNNING, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsDialupLink(row.name, row.type, row.flags), row.dialup);
    }
}

// ---- A child process in a network namespace of its own -------------------

struct Skip : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Prepares the child: a new network namespace (as root directly, otherwise
// inside a new user namespace) and access to tun devices.
void EnterOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const std::string direct = Errno("unshare(CLONE_NEWNET)");
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            throw Skip("no network namespace of our own (" + direct + "; " +
                       Errno("with a user namespace") + ")");
        }
    }
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) {
        throw Skip("no tun devices (" + Errno("/dev/net/tun") + ")");
    }
    ::close(tun);
}

struct ChildOutcome {
    enum Kind { kOk, kSkipped, kFailed } kind = kFailed;
    std::string text;
};

// Runs `body` in a forked child inside a network namespace of its own and
// returns what it returned, or why it skipped or failed.
ChildOutcome InOwnNetworkNamespace(const std::function<std::string()>& body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return {ChildOutcome::kFailed, Errno("pipe")};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return {ChildOutcome::kFailed, Errno("fork")};
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string report;
        try {
            EnterOwnNetworkNamespace();
            report = "O" + body();
        } catch (const Skip& e) {
            report = std::string("S") + e.what();
        } catch (const std::exception& e) {
            report = std::string("F") + e.what();
        }
        WriteAll(pipeFds[1], report);
        ::_exit(0);  // no test framework teardown in the child
    }
    ::close(pipeFds[1]);
    std::string report;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        report.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.empty()) {
        return {ChildOutcome::kFailed,
                "the child ended abnormally (status " + std::to_string(status) + "): " + report};
    }
    const ChildOutcome::Kind kind = report[0] == 'O'   ? ChildOutcome::kOk
                                    : report[0] == 'S' ? ChildOutcome::kSkipped
                                                       : ChildOutcome::kFailed;
    return {kind, report.substr(1)};
}

#define RUN_IN_OWN_NETWORK_NAMESPACE(outcome, body)           \
    const ChildOutcome outcome = InOwnNetworkNamespace(body); \
    if (outcome.kind == ChildOutcome::kSkipped) {             \
        GTEST_SKIP() << outcome.text;                         \
    }                                                         \
    ASSERT_EQ(outcome.kind, ChildOutcome::kOk) << outcome.text

// ---- Links in the child's namespace ----------------------------------------

UniqueFd Socket(int family) {
    UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        throw std::runtime_error(Errno("socket"));
    }
    return fd;
}

ifreq Request(const std::string& name) {
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), std::min(name.size(), sizeof req.ifr_name - 1));
    return req;
}

void Ioctl(int fd, unsigned long request, void* arg, const std::string& what) {
    if (::ioctl(fd, request, arg) != 0) {
        throw std::runtime_error(Errno(what));
    }
}

unsigned KernelFlags(const std::string& name) {
    const UniqueFd sock = Socket(AF_INET);
    ifreq req = Request(name);
    Ioctl(sock.get(), SIOCGIFFLAGS, &req, "SIOCGIFFLAGS " + name);
    return static_cast<unsigned short>(req.ifr_flags);
}

// Tun devices by name. A device made `attached` is held open by this process
// (carrier on); a detached one is kept alive by the persist flag (no carrier).
class Lab {
public:
    ~Lab() {
        for (auto& [name, link] : links_) {
            if (link.fd >= 0) {
                ::close(link.fd);
            }
        }
    }

    void Create(const std::string& name, bool attached) {
        links_[name].fd = Open(name);
        if (!attached) {
            Detach(name);
        }
    }

    void Attach(const std::string& name) { links_.at(name).fd = Open(name); }

    void Detach(const std::string& name) {
        Link& link = links_.at(name);
        Ioctl(link.fd, TUNSETPERSIST, reinterpret_cast<void*>(1L), "TUNSETPERSIST " + name);
        ::close(link.fd);
        link.fd = -1;
    }

    // Only for attached devices that were never detached: closing the last
    // holder of a device without the persist flag removes it.
    void Remove(const std::string& name) {
        ::close(links_.at(name).fd);
        links_.erase(name);
    }

    void SetUp(const std::string& name, bool up) {
        const UniqueFd sock = Socket(AF_INET);
        ifreq req = Request(name);
        Ioctl(sock.get(), SIOCGIFFLAGS, &req, "SIOCGIFFLAGS " + name);
        req.ifr_flags =
            static_cast<short>(up ? (req.ifr_flags | IFF_UP) : (req.ifr_flags & ~IFF_UP));
        Ioctl(sock.get(), SIOCSIFFLAGS, &req, "SIOCSIFFLAGS " + name);
        links_.at(name).up = up;
    }

    // A point-to-point IPv4 address, as a PPP link gets one.
    void AddPeerAddress(const std::string& name, const char* local, const char* peer) {
        const UniqueFd sock = Socket(AF_INET);
        ifreq req = Request(name);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, local, &addr.sin_addr);
        std::memcpy(&req.ifr_addr, &addr, sizeof addr);
        Ioctl(sock.get(), SIOCSIFADDR, &req, "SIOCSIFADDR " + name);
        ::inet_pton(AF_INET, peer, &addr.sin_addr);
        std::memcpy(&req.ifr_dstaddr, &addr, sizeof addr);
        Ioctl(sock.get(), SIOCSIFDSTADDR, &req, "SIOCSIFDSTADDR " + name);
    }

    void AddIpv6Address(const std::string& name, const char* address) {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw Skip(Errno("no IPv6 here (socket)"));
        }
        ::close(fd);
        const UniqueFd sock = Socket(AF_INET6);
        in6_ifreq req{};
        ::inet_pton(AF_INET6, address, &req.ifr6_addr);
        req.ifr6_prefixlen = 128;
        req.ifr6_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
        Ioctl(sock.get(), SIOCSIFADDR, &req, "SIOCSIFADDR (IPv6) " + name);
    }

    // Waits, within a bound, until the kernel shows every link running exactly
    // when it is up and held open: the kernel settles that flag on its own
    // schedule after a carrier change.
    void Settle() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (const auto& [name, link] : links_) {
            const bool running = link.up && link.fd >= 0;
            while (((KernelFlags(name) & IFF_RUNNING) != 0) != running) {
                if (std::chrono::steady_clock::now() > deadline) {
                    throw std::runtime_error(name + " did not settle");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

private:
    struct Link {
        int fd = -1;
        bool up = false;
    };
    std::map<std::string, Link> links_;

    static int Open(const std::string& name) {
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error(Errno("/dev/net/tun"));
        }
        ifreq req = Request(name);
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(fd, TUNSETIFF, &req) != 0) {
            const std::string error = Errno("TUNSETIFF " + name);
            ::close(fd);
            throw std::runtime_error(error);
        }
        return fd;
    }
};

std::string StateName(int state) {
    switch (state) {
        case RASCS_ConnectDevice:
            return "ConnectDevice";
        case RASCS_Authenticate:
            return "Authenticate";
        case RASCS_Connected:
            return "Connected";
        default:
            return std::to_string(state);
    }
}

// What the layer and the probe see: every listed link with its state, then
// the probe's answer, e.g. "ppp0:Connected ppp1:Authenticate -> 7".
std::string Observe(const Lab& lab) {
    lab.Settle();
    LinuxRasService service;
    std::vector<RASCONN> buffer(8);
    std::size_t count = 0;
    if (service.RasEnumConnections(buffer, count) != kRasOk) {
        return "listing failed";
    }
    std::string seen;
    for (std::size_t i = 0; i < count; ++i) {
        RASCONNSTATUS status;
        const unsigned result = service.RasGetConnectStatus(buffer[i].hrasconn, status);
        seen += buffer[i].entryName + ":" +
                (result == kRasOk ? StateName(status.rasconnstate) : "failed") + " ";
    }
    return seen + "-> " + std::to_string(GetDialupState());
}

TEST(LinuxRasServiceTest, FollowsLinksFromCreationToConnection) {
    struct Step {
        const char* action;
        std::function<void(Lab&)> act;
        const char* seen;
    };
    const std::vector<Step> steps = {
        {"nothing", [](Lab&) {}, "-> 0"},
        {"tun0 up, running, addressed: no dial-up link",
         [](Lab& lab) {
             lab.Create("tun0", true);
             lab.SetUp("tun0", true);
             lab.AddPeerAddress("tun0", "10.77.0.1", "10.77.0.2");
         },
         "-> 0"},
        {"ppp0 made, down", [](Lab& lab) { lab.Create("ppp0", false); }, "ppp0:ConnectDevice -> 2"},
        {"ppp0 addressed while down",
         [](Lab& lab) { lab.AddPeerAddress("ppp0", "10.64.0.1", "10.64.0.2"); },
         "ppp0:ConnectDevice -> 2"},
        {"ppp0 up, not running", [](Lab& lab) { lab.SetUp("ppp0", true); },
         "ppp0:Authenticate -> 5"},
        {"ppp1 up and running, link-local address only",
         [](Lab& lab) {
             lab.Create("ppp1", true);
             lab.SetUp("ppp1", true);
         },
         "ppp0:Authenticate ppp1:Authenticate -> 5"},
        {"ppp0 running", [](Lab& lab) { lab.Attach("ppp0"); },
         "ppp0:Connected ppp1:Authenticate -> 7"},
        {"ppp0 down: the first link's state", [](Lab& lab) { lab.SetUp("ppp0", false); },
         "ppp0:ConnectDevice ppp1:Authenticate -> 2"},
        {"ppp1 addressed: the second link connects",
         [](Lab& lab) { lab.AddPeerAddress("ppp1", "10.65.0.1", "10.65.0.2"); },
         "ppp0:ConnectDevice ppp1:Connected -> 7"},
        {"ppp1 gone", [](Lab& lab) { lab.Remove("ppp1"); }, "ppp0:ConnectDevice -> 2"},
    };
    RUN_IN_OWN_NETWORK_NAMESPACE(outcome, [&steps] {
        Lab lab;
        std::string trace;
        for (const Step& step : steps) {
            step.act(lab);
            trace += std::string(step.action) + ": " + Observe(lab) + "\n";
        }
        return trace;
    });
    std::string expected;
    for (const Step& step : steps) {
        expected += std::string(step.action) + ": " + step.seen + "\n";
    }
    EXPECT_EQ(outcome.text, expected);
}

TEST(LinuxRasServiceTest, AnIpv6AddressBeyondLinkLocalConnects) {
    RUN_IN_OWN_NETWORK_NAMESPACE(outcome, [] {
        Lab lab;
        lab.Create("ppp0", true);
        lab.SetUp("ppp0", true);
        std::string trace = Observe(lab) + "\n";
        lab.AddIpv6Address("ppp0", "2001:db8::1");
        return trace + Observe(lab);
    });
    EXPECT_EQ(outcome.text, "ppp0:Authenticate -> 5\nppp0:Connected -> 7");
}

TEST(LinuxRasServiceTest, BufferTooSmallAndHandlesOfGoneLinks) {
    RUN_IN_OWN_NETWORK_NAMESPACE(outcome, [] {
        Lab lab;
        lab.Create("ppp0", true);
        lab.Create("tun0", true);
        lab.Create("ppp1", true);
        LinuxRasService service;
        std::string trace;

        // Each call is made before its result goes into the text: the
        // operands of + are evaluated in no fixed order.
        std::vector<RASCONN> buffer(1);
        std::size_t count = 99;
        unsigned result = service.RasEnumConnections(buffer, count);
        trace += "one record: " + std::to_string(result) + " count " + std::to_string(count) + "\n";
        buffer.resize(count);
        result = service.RasEnumConnections(buffer, count);
        trace += "two records: " + std::to_string(result) + " count " + std::to_string(count);
        for (const RASCONN& link : buffer) {
            const bool handleIsIndex = link.hrasconn == ::if_nametoindex(link.entryName.c_str());
            trace += " " + link.entryName + (handleIsIndex ? "" : "(bad handle)");
        }
        trace += "\n";

        const HRASCONN ppp1 = buffer[1].hrasconn;
        lab.Remove("ppp1");
        RASCONNSTATUS status;
        trace += "gone link: " + std::to_string(service.RasGetConnectStatus(ppp1, status)) + "\n";
        trace += "no dial-up link: " +
                 std::to_string(service.RasGetConnectStatus(::if_nametoindex("tun0"), status)) +
                 "\n";
        trace += "handle 0: " + std::to_string(service.RasGetConnectStatus(0, status));
        return trace;
    });
    EXPECT_EQ(outcome.text,
              "one record: 603 count 2\n"
              "two records: 0 count 2 ppp0 ppp1\n"
              "gone link: 6\n"
              "no dial-up link: 6\n"
              "handle 0: 6");
}

}  // namespace
}  // namespace adjust
