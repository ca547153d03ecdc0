#include "settings/settingstext.h"

#include <cstddef>

#include "platform/ascii.h"
#include "settings/settings.h"

namespace adjust::settings_text {
namespace {

constexpr char kCtrlZ = '\x1a';

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Hands out the text in the pieces a 256-byte line buffer reads: up to and
// including a line feed, at most kSettingPieceBytes bytes, never empty.
class PieceReader {
public:
    explicit PieceReader(std::string_view text) : text_(text) {}

    bool Next(std::string_view& piece) {
        if (pos_ >= text_.size()) {
            return false;
        }
        const std::string_view rest = text_.substr(pos_);
        const std::size_t limit =
            rest.size() < kSettingPieceBytes ? rest.size() : kSettingPieceBytes;
        std::size_t len = limit;
        const std::size_t lf = rest.substr(0, limit).find('\n');
        if (lf != std::string_view::npos) {
            len = lf + 1;
        }
        piece = rest.substr(0, len);
        pos_ += len;
        return true;
    }

    std::string_view Rest() const { return text_.substr(pos_); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// What the line routines see of a piece: its bytes up to a NUL, if any. The
// piece itself is still carried over whole.
std::string_view Visible(std::string_view piece) {
    const std::size_t nul = piece.find('\0');
    return nul == std::string_view::npos ? piece : piece.substr(0, nul);
}

bool StartsSection(std::string_view line) {
    return !line.empty() && line.front() == '[';
}

bool IsHeaderOf(std::string_view line, std::string_view section) {
    if (!StartsSection(line)) {
        return false;
    }
    const std::size_t close = line.find(']', 1);
    return close != std::string_view::npos &&
           EqualsIgnoringAsciiCase(line.substr(1, close - 1), section);
}

bool StartsWithKey(std::string_view line, std::string_view key) {
    return line.size() >= key.size() && EqualsIgnoringAsciiCase(line.substr(0, key.size()), key);
}

std::size_t SkipBlanks(std::string_view line, std::size_t pos) {
    while (pos < line.size() && IsBlank(line[pos])) {
        ++pos;
    }
    return pos;
}

bool HoldsLineBreaker(std::string_view s) {
    return s.find_first_of(std::string_view("\n\r\x1a\0", 4)) != std::string_view::npos;
}

// The longest line the tool writes, without its line feed.
constexpr std::size_t kMaxLineBytes = kSettingPieceBytes - 1;

}  // namespace

std::string Decode(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        if (c == kCtrlZ) {
            break;
        }
        if (c != '\r') {
            text.push_back(c);
        }
    }
    return text;
}

std::string Encode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '\n') {
            bytes.push_back('\r');
        }
        bytes.push_back(c);
    }
    return bytes;
}

std::optional<std::string> FindValue(std::string_view text, std::string_view section,
                                     std::string_view key) {
    PieceReader reader(text);
    std::string_view piece;
    bool inSection = false;
    while (!inSection && reader.Next(piece)) {
        inSection = IsHeaderOf(Visible(piece), section);
    }
    if (!inSection) {
        return std::nullopt;
    }
    while (reader.Next(piece)) {
        std::string_view line = Visible(piece);
        if (StartsSection(line)) {
            return std::nullopt;
        }
        if (!StartsWithKey(line, key)) {
            continue;
        }
        std::size_t pos = SkipBlanks(line, key.size());
        if (pos >= line.size() || line[pos] != '=') {
            continue;
        }
        if (line.back() == '\n') {
            line.remove_suffix(1);
        }
        pos = SkipBlanks(line, pos + 1);
        return std::string(line.substr(pos));
    }
    return std::nullopt;
}

std::optional<std::string> SetValue(std::string_view text, std::string_view section,
                                    std::string_view key, std::string_view value) {
    // Anything that would read back differently is refused: a line break or
    // end-of-file byte would split the line, a '[' key would end the section,
    // a ']' would cut the section's name, and a line longer than one piece
    // would leave its tail to be read as a line of its own.
    if (HoldsLineBreaker(value) || HoldsLineBreaker(key) || HoldsLineBreaker(section) ||
        StartsSection(key) || section.find(']') != std::string_view::npos ||
        section.size() + 2 > kMaxLineBytes) {
        return std::nullopt;
    }
    const auto newKeyLine = [&](std::string& out) {
        if (key.size() + 1 + value.size() > kMaxLineBytes) {
            return false;
        }
        out.append(key).append("=").append(value).append("\n");
        return true;
    };

    std::string out;
    out.reserve(text.size() + key.size() + value.size() + section.size() + 8);
    PieceReader reader(text);
    std::string_view piece;
    bool inSection = false;
    while (!inSection && reader.Next(piece)) {
        out.append(piece);
        inSection = IsHeaderOf(Visible(piece), section);
    }
    if (!inSection) {
        out.append("\n[").append(section).append("]\n");
        if (!newKeyLine(out)) {
            return std::nullopt;
        }
        return out;
    }

    for (;;) {
        if (!reader.Next(piece)) {
            // A last line without a line feed would take the new key line in.
            if (!out.empty() && out.back() != '\n') {
                out.push_back('\n');
            }
            if (!newKeyLine(out)) {
                return std::nullopt;
            }
            break;
        }
        const std::string_view line = Visible(piece);
        if (StartsSection(line)) {
            if (!newKeyLine(out)) {
                return std::nullopt;
            }
            out.append(piece);
            break;
        }
        if (!StartsWithKey(line, key)) {
            out.append(piece);
            continue;
        }
        const std::size_t lineStart = out.size();
        out.append(key);
        std::size_t pos = key.size();
        const std::size_t afterKey = SkipBlanks(line, pos);
        out.append(line.substr(pos, afterKey - pos));
        pos = afterKey;
        if (pos >= line.size() || line[pos] != '=') {
            // Another key that only starts with the same letters: the rest of
            // the piece goes on unchanged.
            out.append(piece.substr(pos));
            continue;
        }
        out.push_back('=');
        const std::size_t afterEquals = SkipBlanks(line, pos + 1);
        out.append(line.substr(pos + 1, afterEquals - pos - 1));
        out.append(value);
        if (out.size() - lineStart > kMaxLineBytes) {
            return std::nullopt;
        }
        out.push_back('\n');
        break;
    }
    out.append(reader.Rest());
    return out;
}

}  // namespace adjust::settings_text
