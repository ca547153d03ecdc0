#include "dialup/dialupstate.h"

#include <algorithm>
#include <vector>

namespace adjust {

namespace {

int DialupStateCode(int rawState) {
    switch (rawState) {
        case RASCS_ConnectDevice:
            return 2;
        case RASCS_PortOpened:
            return 3;
        case RASCS_DeviceConnected:
            return 4;
        case RASCS_Authenticate:
            return 5;
        case RASCS_Authenticated:
            return 6;
        case RASCS_Connected:
            return 7;
        case RASCS_Disconnected:
            return 8;
        default:
            return rawState;  // -1 from a failed query stays -1
    }
}

// A service that reports more links than this is not believed.
constexpr std::size_t kMaxLinks = 4096;

// Links may appear between the call that sizes the buffer and the call that
// fills it; after this many tries the listing counts as failed.
constexpr int kEnumTries = 3;

}  // namespace

int GetRasConnState(RasService& api, HRASCONN handle) {
    RASCONNSTATUS status{};
    if (api.RasGetConnectStatus(handle, status) != kRasOk) {
        return -1;
    }
    return status.rasconnstate;
}

int GetDialupState(RasService& api) {
    // Start with room for one record, the usual case; a dial-up user with two
    // links up at once must not be refused, so grow to what the service asks.
    std::vector<RASCONN> links(1);
    for (int attempt = 0; attempt < kEnumTries; ++attempt) {
        std::size_t count = 0;
        const unsigned result = api.RasEnumConnections(links, count);
        if (result == kRasBufferTooSmall && count > links.size() && count <= kMaxLinks) {
            links.resize(count);
            continue;
        }
        if (result != kRasOk || count > links.size()) {
            return -1;
        }
        if (count == 0) {
            return 0;
        }
        const int first = DialupStateCode(GetRasConnState(api, links[0].hrasconn));
        const bool anyConnected = std::any_of(
            links.begin() + 1, links.begin() + static_cast<std::ptrdiff_t>(count),
            [&api](const RASCONN& link) {
                return DialupStateCode(GetRasConnState(api, link.hrasconn)) == kDialupConnected;
            });
        return anyConnected ? kDialupConnected : first;
    }
    return -1;
}

int GetDialupState() {
    LinuxRasService links;
    return GetDialupState(links);
}

}  // namespace adjust
