// A reference for the text-to-integer conversion, written from the
// rules alone, independently of platform/convert.cpp, for the fuzz targets
// that check the conversion and the code that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace adjust::fuzz {

inline bool IsDecimalDigit(char c) {
    return std::string_view("0123456789").find(c) != std::string_view::npos;
}

inline bool IsHexDigit(char c) {
    return std::string_view("0123456789abcdefABCDEF").find(c) != std::string_view::npos;
}

inline bool AllOf(std::string_view s, bool (*pred)(char)) {
    for (const char c : s) {
        if (!pred(c)) {
            return false;
        }
    }
    return true;
}

// The reference: spaces, then "+"/"-" and decimal digits in the signed 32-bit
// range, or one of the hexadecimal prefixes and 1 to 8 hexadecimal digits
// read as a 32-bit two's-complement value; nothing else, nothing after.
inline std::optional<std::int32_t> ReferenceStrToInt(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return std::nullopt;  // empty or spaces only
    }
    std::string_view body = text.substr(first);

    std::size_t prefix = 0;
    if (body[0] == '$' || body[0] == 'x' || body[0] == 'X') {
        prefix = 1;
    } else if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        prefix = 2;
    }
    if (prefix != 0) {
        const std::string_view digits = body.substr(prefix);
        if (digits.empty() || digits.size() > 8 || !AllOf(digits, IsHexDigit)) {
            return std::nullopt;
        }
        const unsigned long raw = std::strtoul(std::string(digits).c_str(), nullptr, 16);
        const long long wide = static_cast<long long>(raw);
        return static_cast<std::int32_t>(wide >= 0x80000000LL ? wide - 0x100000000LL : wide);
    }

    bool negative = false;
    if (body[0] == '+' || body[0] == '-') {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || !AllOf(body, IsDecimalDigit)) {
        return std::nullopt;
    }
    const std::size_t significant = body.find_first_not_of('0');
    if (significant == std::string_view::npos) {
        return 0;
    }
    body.remove_prefix(significant);
    if (body.size() > 10) {
        return std::nullopt;
    }
    const long long magnitude = std::strtoll(std::string(body).c_str(), nullptr, 10);
    const long long value = negative ? -magnitude : magnitude;
    if (value < -2147483648LL || value > 2147483647LL) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace adjust::fuzz
