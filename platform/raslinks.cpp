// <net/if.h> must come before any <linux/...> network header: the two define
// the same structures, and only this order makes the kernel's copy step aside.
#include <net/if.h>

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/raslinks.h"
#include "platform/uniquefd.h"

namespace adjust {

bool IsDialupLink(std::string_view name, unsigned hardwareType, unsigned flags) {
    if (hardwareType == ARPHRD_PPP) {
        return true;
    }
    return name.starts_with("ppp") && (flags & IFF_POINTOPOINT) != 0;
}

RASCONNSTATE DialupLinkState(unsigned flags, bool hasRoutableAddress) {
    if ((flags & IFF_UP) == 0) {
        return RASCS_ConnectDevice;
    }
    if ((flags & IFF_RUNNING) != 0 && hasRoutableAddress) {
        return RASCS_Connected;
    }
    return RASCS_Authenticate;
}

namespace {

// Any socket reaches the interface ioctls; a local one needs no protocol
// family to be configured in the namespace.
UniqueFd InterfaceSocket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

struct LinkInfo {
    unsigned flags = 0;
    unsigned hardwareType = 0;
};

// What the kernel says about one interface, or the errno of its refusal
// (ENODEV when the interface has gone meanwhile).
struct LinkQuery {
    std::optional<LinkInfo> info;
    int error = 0;
};

LinkQuery QueryLink(const UniqueFd& sock, std::string_view name) {
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return {std::nullopt, ENODEV};
    }
    ifreq req{};
    std::memcpy(req.ifr_name, name.data(), name.size());
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) {
        return {std::nullopt, errno};
    }
    LinkInfo info;
    // The request carries only the low 16 flag bits, which hold UP,
    // RUNNING and POINTOPOINT.
    info.flags = static_cast<unsigned short>(req.ifr_flags);
    if (::ioctl(sock.get(), SIOCGIFHWADDR, &req) != 0) {
        return {std::nullopt, errno};
    }
    info.hardwareType = req.ifr_hwaddr.sa_family;
    return {info, 0};
}

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// Whether `name` has an IPv4 address or an IPv6 address beyond link-local;
// nullopt when the addresses cannot be read.
std::optional<bool> HasRoutableAddress(std::string_view name) {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        // A point-to-point link's link-level entry may come without any
        // address at all.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || entry->ifa_name != name) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET) {
            return true;
        }
        if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 v6{};
            std::memcpy(&v6, entry->ifa_addr, sizeof v6);
            if (!IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr)) {
                return true;
            }
        }
    }
    return false;
}

struct NameIndexDeleter {
    void operator()(struct if_nameindex* list) const { ::if_freenameindex(list); }
};

}  // namespace

unsigned LinuxRasService::RasEnumConnections(std::span<RASCONN> buffer, std::size_t& count) {
    count = 0;
    const std::unique_ptr<struct if_nameindex, NameIndexDeleter> names(::if_nameindex());
    if (!names) {
        return kRasSystemError;
    }
    const UniqueFd sock = InterfaceSocket();
    if (!sock.valid()) {
        return kRasSystemError;
    }
    std::vector<RASCONN> links;
    for (const struct if_nameindex* entry = names.get(); entry->if_index != 0; ++entry) {
        const LinkQuery query = QueryLink(sock, entry->if_name);
        if (!query.info) {
            if (query.error == ENODEV) {
                continue;  // gone since the list was taken
            }
            return kRasSystemError;
        }
        if (IsDialupLink(entry->if_name, query.info->hardwareType, query.info->flags)) {
            links.push_back(RASCONN{entry->if_index, entry->if_name});
        }
    }
    // Interface indices grow as links are made, so the lowest is the oldest.
    std::sort(links.begin(), links.end(),
              [](const RASCONN& a, const RASCONN& b) { return a.hrasconn < b.hrasconn; });
    if (links.size() > buffer.size()) {
        count = links.size();
        return kRasBufferTooSmall;
    }
    std::move(links.begin(), links.end(), buffer.begin());
    count = links.size();
    return kRasOk;
}

unsigned LinuxRasService::RasGetConnectStatus(HRASCONN handle, RASCONNSTATUS& status) {
    if (handle == 0) {
        return kRasNoSuchConnection;
    }
    char nameBuffer[IF_NAMESIZE] = {};
    if (::if_indextoname(handle, nameBuffer) == nullptr) {
        return errno == ENXIO ? kRasNoSuchConnection : kRasSystemError;
    }
    const std::string name(nameBuffer, ::strnlen(nameBuffer, sizeof nameBuffer));
    const UniqueFd sock = InterfaceSocket();
    if (!sock.valid()) {
        return kRasSystemError;
    }
    const LinkQuery query = QueryLink(sock, name);
    if (!query.info) {
        return query.error == ENODEV ? kRasNoSuchConnection : kRasSystemError;
    }
    // The index may have passed to an interface that is no dial-up link.
    if (!IsDialupLink(name, query.info->hardwareType, query.info->flags)) {
        return kRasNoSuchConnection;
    }
    const std::optional<bool> hasAddress = HasRoutableAddress(name);
    if (!hasAddress) {
        return kRasSystemError;
    }
    status.rasconnstate = DialupLinkState(query.info->flags, *hasAddress);
    return kRasOk;
}

}  // namespace adjust
