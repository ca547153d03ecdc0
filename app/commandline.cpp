#include "app/commandline.h"

#include <cstdint>

namespace adjust {

void ParseAutoOption(const std::vector<std::string>& arguments, RunMode& mode) {
    if (arguments.size() != 2) {
        return;
    }
    const std::string& option = arguments[1];
    if (option.size() < 2 || option[0] != '-' || (option[1] != 's' && option[1] != 'S')) {
        return;
    }
    mode.AutoState = 1;
    mode.AutoCount = 0;
    // Unsigned arithmetic wraps modulo 2^32, which keeps exactly the low 32
    // bits of a number of any length; the conversion to a signed value is
    // two's complement (well defined since C++20).
    std::uint32_t value = 0;
    bool anyDigit = false;
    for (std::size_t i = 2; i < option.size() && option[i] >= '0' && option[i] <= '9'; ++i) {
        value = value * 10U + static_cast<std::uint32_t>(option[i] - '0');
        anyDigit = true;
    }
    if (anyDigit) {
        const auto count = static_cast<std::int32_t>(value);
        mode.AutoCount = count < 0 ? 0 : count;
    }
}

}  // namespace adjust
