/*
 * Copies a line while turning whatever a terminal might obey into visible text: one pass keeps
 * printable ASCII, asks the decoder whether a whole character starts at the current byte, and
 * otherwise escapes that byte alone.
 */
#include "platform/terminaltext.h"

#include <cstddef>

namespace adjust {

namespace {

// The length of the UTF-8 sequence starting at `at`, or 0 when none starts
// there (overlong forms, surrogates and values past U+10FFFF included) or it
// encodes a C1 control.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // These bounds apply to the second byte only, where the lead's special cases show: after C2 it
    // must be at least A0, so C2 9B (U+009B) is refused, and after ED at most 9F, which shuts out
    // surrogates.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        low = lead == 0xC2 ? 0xA0 : 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end is never read past it.
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = at + 2; i < at + length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string PrintableText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            text += bytes[i++];
            continue;
        }
        if (const std::size_t length = Utf8SequenceAt(bytes, i); length > 0) {
            text += bytes.substr(i, length);
            i += length;
            continue;
        }
        // Only one byte is consumed, so scanning resumes at the next: E2 41 gives \xE2A. A
        // backslash in the input stays as it is, so the result cannot be decoded unambiguously.
        constexpr char kHex[] = "0123456789ABCDEF";
        text += "\\x";
        text += kHex[byte >> 4U];
        text += kHex[byte & 0x0FU];
        ++i;
    }
    return text;
}

void WriteTerminalLine(std::FILE* stream, std::string_view line) {
    // The line end is added after escaping; a line feed within `line` becomes \x0A.
    const std::string text = PrintableText(line) + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stream);
    (void)std::fflush(stream);
}

}  // namespace adjust
