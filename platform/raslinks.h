// Dial-up links as a remote-access service sees them. Linux has no such
// service: its dial-up connections are the kernel's PPP links, and this layer
// lists them and tells the state of one in the service's terms, so the probe
// above it (dialup/) does not care how the links are found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace adjust {

// A connection state. Only the states below have names here; any other value
// is carried through unchanged by whoever reads it.
using RASCONNSTATE = int;
inline constexpr RASCONNSTATE RASCS_PortOpened = 1;
inline constexpr RASCONNSTATE RASCS_ConnectDevice = 2;
inline constexpr RASCONNSTATE RASCS_DeviceConnected = 3;
inline constexpr RASCONNSTATE RASCS_Authenticate = 5;
inline constexpr RASCONNSTATE RASCS_AuthRetry = 7;
inline constexpr RASCONNSTATE RASCS_AuthCallback = 8;
inline constexpr RASCONNSTATE RASCS_Authenticated = 14;
inline constexpr RASCONNSTATE RASCS_Connected = 0x2000;
inline constexpr RASCONNSTATE RASCS_Disconnected = 0x2001;

// Results of the two service calls: 0 is success, anything else a failure.
inline constexpr unsigned kRasOk = 0;
inline constexpr unsigned kRasSystemError = 1;       // the system refused a query
inline constexpr unsigned kRasNoSuchConnection = 6;  // the handle names no link (any more)
inline constexpr unsigned kRasBufferTooSmall = 603;  // more links than the buffer holds

// Identifies one connection for as long as it exists. On Linux it is the
// link's interface index, which is never 0.
using HRASCONN = std::uint32_t;

struct RASCONN {
    HRASCONN hrasconn = 0;
    std::string entryName;  // the interface name, e.g. "ppp0"
};

struct RASCONNSTATUS {
    RASCONNSTATE rasconnstate = 0;
};

class RasService {
public:
    virtual ~RasService() = default;

    // Lists the active connections into `buffer`, oldest first. Returns kRasOk
    // with `count` set to the number of records written. When there are more
    // connections than `buffer` holds it writes none, returns
    // kRasBufferTooSmall and sets `count` to the number needed, so the caller
    // can retry with a larger buffer (the number may have grown meanwhile).
    // Any other failure sets `count` to 0.
    virtual unsigned RasEnumConnections(std::span<RASCONN> buffer, std::size_t& count) = 0;

    // Fills `status` for one connection. Non-zero when the handle names no
    // connection any more or the system refused the query.
    virtual unsigned RasGetConnectStatus(HRASCONN handle, RASCONNSTATUS& status) = 0;
};

// The kernel's PPP links of this process's network namespace. A link counts
// from the moment its interface exists: RASCS_ConnectDevice while it is down,
// RASCS_Authenticate while it is up but not yet running or still without an
// address, RASCS_Connected once it is up, running and has an address.
class LinuxRasService final : public RasService {
public:
    unsigned RasEnumConnections(std::span<RASCONN> buffer, std::size_t& count) override;
    unsigned RasGetConnectStatus(HRASCONN handle, RASCONNSTATUS& status) override;
};

// Whether an interface is a dial-up link: its hardware type is PPP, or its
// name starts with "ppp" and it is point-to-point (a PPP link that some
// tunnel driver provides). `flags` are the interface flags (IFF_*).
bool IsDialupLink(std::string_view name, unsigned hardwareType, unsigned flags);

// The state of a dial-up link from its interface flags and whether it has an
// address that can carry traffic beyond the link (IPv4, or IPv6 other than
// link-local, which the kernel gives any link as soon as it runs).
RASCONNSTATE DialupLinkState(unsigned flags, bool hasRoutableAddress);

}  // namespace adjust
