// Whether this test process holds the right to set the clock. A program it
// starts without changing user keeps that right, so a test that runs a real
// clock setter that way must first know it is absent.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace adjust::test {

inline constexpr unsigned kCapSysTime = 25;

// The named capability set of this process (CapEff, CapPrm, CapAmb, ...) as
// /proc/self/status lists it, if it can be read.
inline std::optional<unsigned long long> OwnCapabilities(const std::string& set) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(set + ":", 0) == 0) {
            std::istringstream hex(line.substr(set.size() + 1));
            unsigned long long caps = 0;
            if (hex >> std::hex >> caps) {
                return caps;
            }
        }
    }
    return std::nullopt;
}

// Why a child started from here without changing user could set the clock
// (a set that holds CAP_SYS_TIME, or one that cannot be read), or the empty
// text when it could not.
inline std::string OwnClockRight() {
    for (const char* set : {"CapEff", "CapPrm", "CapAmb"}) {
        const auto caps = OwnCapabilities(set);
        if (!caps) {
            return std::string("cannot read ") + set + " of this process";
        }
        if ((*caps & (1ULL << kCapSysTime)) != 0) {
            return std::string("this process holds CAP_SYS_TIME (") + set + ")";
        }
    }
    return {};
}

}  // namespace adjust::test
