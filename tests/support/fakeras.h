// The PPP layer's fake: a remote-access service whose links a test lays out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/raslinks.h"

namespace adjust {

// A remote-access service with links the test lays out. A link whose state
// is nullopt refuses the status query.
class FakeRasService final : public RasService {
public:
    struct Link {
        HRASCONN handle;
        std::optional<RASCONNSTATE> state;
    };
    std::vector<Link> links;
    unsigned enumFailure = kRasOk;
    // A connected link appears during each of the next `growListings`
    // listings, after the listing has looked at the links.
    int growListings = 0;
    std::vector<std::size_t> bufferSizes;

    unsigned RasEnumConnections(std::span<RASCONN> buffer, std::size_t& count) override {
        bufferSizes.push_back(buffer.size());
        count = 0;
        if (enumFailure != kRasOk) {
            return enumFailure;
        }
        const std::vector<Link> seen = links;
        if (growListings > 0) {
            --growListings;
            links.push_back({static_cast<HRASCONN>(100 + links.size()), RASCS_Connected});
        }
        count = seen.size();
        if (seen.size() > buffer.size()) {
            return kRasBufferTooSmall;
        }
        for (std::size_t i = 0; i < seen.size(); ++i) {
            buffer[i] = RASCONN{seen[i].handle, "ppp" + std::to_string(i)};
        }
        return kRasOk;
    }

    unsigned RasGetConnectStatus(HRASCONN handle, RASCONNSTATUS& status) override {
        const auto link = std::find_if(links.begin(), links.end(),
                                       [handle](const Link& l) { return l.handle == handle; });
        if (link == links.end() || !link->state) {
            return kRasNoSuchConnection;
        }
        status.rasconnstate = *link->state;
        return kRasOk;
    }
};

// Handles that are not 0, 1, 2...: a probe that passes an index instead of
// the listed handle asks for a link that does not exist.
inline FakeRasService WithLinks(const std::vector<std::optional<RASCONNSTATE>>& states) {
    FakeRasService api;
    for (std::size_t i = 0; i < states.size(); ++i) {
        api.links.push_back({static_cast<HRASCONN>(41 + 3 * i), states[i]});
    }
    return api;
}

}  // namespace adjust
