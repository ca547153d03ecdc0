// Letter case of ASCII text, whatever the locale: the names compared here
// (settings keys, header fields, host names, url schemes, option values) are
// ASCII by their formats, and a Turkish or any other locale must not change
// what matches. Every byte outside A-Z compares by its value.
#pragma once

#include <cstddef>
#include <string_view>

namespace adjust {

constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

constexpr bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace adjust
