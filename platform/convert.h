// Text-to-integer and integer-to-text conversions of our framework layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace adjust {

// Accepts: leading spaces (spaces only), then either an optional '+' or '-'
// directly followed by decimal digits (range of a signed 32-bit integer), or a
// hexadecimal number after "$", "x", "X", "0x" or "0X" (no sign, at most 8
// digits, taken as a 32-bit two's-complement value). Nothing may follow.
// Anything else throws EConvertError "'<text>' は整数ではありません".
std::int32_t StrToInt(std::string_view text);

// Plain decimal: '-' before negative values, no leading zeros, blanks or grouping.
std::string IntToStr(std::int64_t value);

}  // namespace adjust
