// Small helpers shared by the fuzz targets.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace adjust::fuzz {

// A fuzz input read as a fixed header of N bytes (missing bytes read as 0)
// followed by a body that fields are taken from in turn.
template <std::size_t N>
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) {
        const std::size_t headerBytes = size < N ? size : N;
        for (std::size_t i = 0; i < headerBytes; ++i) {
            header_[i] = data[i];
        }
        rest_ =
            std::string_view(reinterpret_cast<const char*>(data) + headerBytes, size - headerBytes);
    }

    std::uint8_t operator[](std::size_t i) const { return header_[i]; }
    const std::uint8_t* Header() const { return header_.data(); }

    // The next `n` bytes of the body, fewer where it ends.
    std::string Take(std::size_t n) {
        const std::string_view part = rest_.substr(0, n);
        rest_.remove_prefix(part.size());
        return std::string(part);
    }

    // What is left of the body.
    std::string_view Rest() const { return rest_; }

private:
    std::array<std::uint8_t, N> header_{};
    std::string_view rest_;
};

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

// The log line that reports the gap: "N 秒のずれがあります".
inline constexpr std::string_view kGapSuffix = " 秒のずれがあります";

// The gap N of that line, if `line` is one.
inline std::optional<long long> GapOf(std::string_view line) {
    if (!line.ends_with(kGapSuffix)) {
        return std::nullopt;
    }
    const std::string number(line.substr(0, line.size() - kGapSuffix.size()));
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    if (number.empty() || end != number.c_str() + number.size() || errno != 0) {
        return std::nullopt;
    }
    return value;
}

// The status code of a reply that starts with an HTTP status line: the three
// bytes after the line's first blank, followed by a blank, a line end or the
// reply's end. A reference for the refusal of the proxy's own replies.
inline std::optional<std::string_view> ReferenceStatusCode(std::string_view text) {
    if (!text.starts_with("HTTP/")) {
        return std::nullopt;
    }
    const std::size_t blank = text.substr(0, text.find('\n')).find(' ');
    if (blank == std::string_view::npos || blank + 4 > text.size()) {
        return std::nullopt;
    }
    if (blank + 4 < text.size() && text[blank + 4] != ' ' && text[blank + 4] != '\r' &&
        text[blank + 4] != '\n') {
        return std::nullopt;
    }
    return text.substr(blank + 1, 3);
}

// The line a reply the proxy made itself gets instead of a reading, or
// nothing for any other reply.
inline std::optional<std::string_view> ReferenceProxysOwnLine(std::string_view text) {
    const auto code = ReferenceStatusCode(text);
    if (!code) {
        return std::nullopt;
    }
    if (*code == "407") {
        return "プロキシがログインを求めているので自動調整しません";
    }
    if (*code == "502" || *code == "503" || *code == "504") {
        return "プロキシが転送に失敗した応答なので自動調整しません";
    }
    return std::nullopt;
}

// A broken invariant: says which, then aborts so that libFuzzer keeps the
// input as a crash.
[[noreturn]] inline void Fail(std::string_view what, std::string_view details = {}) {
    std::fprintf(stderr, "INVARIANT BROKEN: %.*s\n%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(details.size()), details.data());
    std::abort();
}

}  // namespace adjust::fuzz
