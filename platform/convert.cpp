/*
 * Converts between text and integers and reports bad input by exception. StrToInt skips leading
 * spaces, then takes the hexadecimal or the decimal path by prefix; both reject through
 * ThrowNotAnInteger, which quotes the whole original text, leading spaces included. Nothing here
 * keeps state between calls.
 */
#include "platform/convert.h"

#include "platform/exception.h"

namespace adjust {

namespace {

[[noreturn]] void ThrowNotAnInteger(std::string_view text) {
    throw EConvertError("'" + std::string(text) + "' は整数ではありません");
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::int32_t StrToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    const std::string_view rest = text.substr(i);

    std::size_t hexStart = 0;
    if (rest.starts_with("0x") || rest.starts_with("0X")) {
        hexStart = 2;
    } else if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X')) {
        hexStart = 1;
    }
    // A sign before a hexadecimal prefix leaves hexStart at 0, so "-$10" takes the decimal path
    // and fails at '$'.
    if (hexStart != 0) {
        const std::string_view digits = rest.substr(hexStart);
        // Eight digits fill the 32 bits exactly, so the shift below never pushes out a significant
        // bit: "$1F" gives 31 and "$FFFFFFFF" gives -1.
        if (digits.empty() || digits.size() > 8) {
            ThrowNotAnInteger(text);
        }
        std::uint32_t value = 0;
        for (char c : digits) {
            const int d = HexValue(c);
            if (d < 0) {
                ThrowNotAnInteger(text);
            }
            value = (value << 4U) | static_cast<std::uint32_t>(d);
        }
        // Two's complement reinterpretation, well defined since C++20.
        return static_cast<std::int32_t>(value);
    }

    bool negative = false;
    std::string_view digits = rest;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        ThrowNotAnInteger(text);
    }
    // Accumulate in 64 bits and stop as soon as the magnitude leaves the range,
    // so that arbitrarily long digit strings cannot overflow.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t magnitude = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ThrowNotAnInteger(text);
        }
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit) {
            ThrowNotAnInteger(text);
        }
    }
    // Negating in 64 bits lets "-2147483648" through: the magnitude 2147483648 has no positive
    // 32-bit form, but its negative fits.
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::string IntToStr(std::int64_t value) {
    return std::to_string(value);
}

}  // namespace adjust
