// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace adjust::fuzz {

// Bytes as a C-style literal body: printable ASCII as is, the rest as \xNN.
inline std::string Escaped(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out.push_back(ch);
        } else {
            out.append("\\x").push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
    }
    return out;
}

// Whether an exception's text is `message` as a C string shows it: up to its
// first NUL, as the message box does.
inline bool SameCText(const char* what, const std::string& message) {
    return std::string_view(what) == std::string_view(message.c_str());
}

// A broken invariant: says which, then aborts so that libFuzzer keeps the
// input as a crash.
[[noreturn]] inline void Fail(std::string_view what, std::string_view details = {}) {
    std::fprintf(stderr, "INVARIANT BROKEN: %.*s\n%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(details.size()), details.data());
    std::abort();
}

}  // namespace adjust::fuzz
