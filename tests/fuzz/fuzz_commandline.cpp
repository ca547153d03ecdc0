// The reading of the unattended-run option against a reference written from
// its description. The input is the argument vector, the arguments separated
// by NUL bytes as in /proc/<pid>/cmdline, the program itself first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/automode.h"
#include "fuzz_support.h"

namespace {

// Outside every value the reader can produce, so that a change shows.
constexpr int kUntouchedState = 7;
constexpr int kUntouchedCount = -5;

std::string Describe(const std::vector<std::string>& arguments, const adjust::RunMode& got,
                     const adjust::RunMode& want) {
    std::string text = "got " + std::to_string(got.AutoState) + "/" +
                       std::to_string(got.AutoCount) + ", want " + std::to_string(want.AutoState) +
                       "/" + std::to_string(want.AutoCount) + " for";
    for (const std::string& a : arguments) {
        text += " \"" + adjust::fuzz::Escaped(a) + "\"";
    }
    return text;
}

// Countdown only for exactly one argument starting "-s" or "-S"; the count is
// the decimal number from the third character, reduced modulo 2^32 and read
// as two's complement, 0 when negative or when no digit stands there.
adjust::RunMode Reference(const std::vector<std::string>& arguments) {
    adjust::RunMode mode{kUntouchedState, kUntouchedCount};
    if (arguments.size() != 2) {
        return mode;
    }
    const std::string_view option = arguments[1];
    if (!(option.starts_with("-s") || option.starts_with("-S"))) {
        return mode;
    }
    mode.AutoState = 1;
    mode.AutoCount = 0;
    const std::string_view rest = option.substr(2);
    const std::size_t digits = rest.find_first_not_of("0123456789");
    const std::string_view number = rest.substr(0, digits);
    std::uint64_t residue = 0;  // the number modulo 2^32
    for (const char c : number) {
        residue = (residue * 10 + static_cast<std::uint64_t>(c - '0')) % 4294967296ULL;
    }
    if (residue < 2147483648ULL) {
        mode.AutoCount = static_cast<int>(residue);
    }
    return mode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nul = input.find('\0', start);
        arguments.emplace_back(input.substr(start, nul - start));
        if (nul == std::string_view::npos) {
            break;
        }
        start = nul + 1;
    }

    adjust::RunMode got{kUntouchedState, kUntouchedCount};
    adjust::ParseAutoOption(arguments, got);
    const adjust::RunMode want = Reference(arguments);
    if (got.AutoState != want.AutoState || got.AutoCount != want.AutoCount) {
        adjust::fuzz::Fail("option reading differs from the reference",
                           Describe(arguments, got, want));
    }
    return 0;
}
