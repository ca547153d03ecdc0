// The line an unattended run writes to standard error when it ends without
// a step, over arbitrary replies, keywords and reasons: the reply's status
// line as it is taken from the reply buffer, and the line built from it.
// Checked:
// - the status line is the reply up to its first CR, LF or NUL, cut to
//   kStatusLineLimit bytes;
// - the line is one line of UTF-8 text: no byte of a C0 control or DEL, no
//   broken sequence, whatever the reply and the keyword hold;
// - it is the fixed text of its reason with the keyword and the status line
//   (or "（空）" for none), or the reason's own text, in their places, each
//   written byte for byte or escaped as \xNN: every control, DEL and byte of
//   no whole UTF-8 character is escaped, any other character may stand or be
//   escaped. That holds whatever further characters a later rule escapes.
//
// Input: a 3-byte header, then the keyword and the reply (for a run that got
// no reply, or no answer in time, the reason's text instead).
//   0  the reason: 0 dial-up down, 1 no time, 2 no Date header, 3 no reply,
//      4 the proxy's login, 5 the proxy's failed forward, 6 no answer in time
//   1  keyword length
//   2  bit 0: the reply outgrew the buffer; bit 1: it was still coming
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/automode.h"
#include "fetch/timerequest.h"
#include "fuzz_support.h"

namespace {

using adjust::NoStepReason;
using adjust::fuzz::Escaped;
using adjust::fuzz::Fail;
using adjust::fuzz::InputReader;

constexpr std::size_t kHeaderBytes = 3;

// The length of the whole UTF-8 character at `at` (no overlong form, no
// surrogate, nothing past U+10FFFF), or 0.
std::size_t CharacterAt(std::string_view text, std::size_t at) {
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(text[i]));
    };
    const unsigned lead = b(at);
    std::size_t length = 0;
    unsigned min = 0;
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    unsigned value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (b(at + i) & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

std::string EscapedByte(unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("\\x") + kHex[c >> 4] + kHex[c & 0xF];
}

// Whether `shown` is `raw` written character by character, each as it stands
// or escaped byte by byte, and controls and broken bytes always escaped.
bool ShownAs(std::string_view raw, std::string_view shown) {
    // reach[i]: the lengths of `shown` that are a writing of `raw` up to i
    // (few: each character has two writings at most).
    std::vector<std::vector<std::size_t>> reach(raw.size() + 1);
    reach[0].push_back(0);
    const auto add = [&reach](std::size_t i, std::size_t j) {
        if (std::find(reach[i].begin(), reach[i].end(), j) == reach[i].end()) {
            reach[i].push_back(j);
        }
    };
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const std::size_t length = CharacterAt(raw, i);
        const bool mustEscape =
            length == 0 || (length == 1 && IsControl(static_cast<unsigned char>(raw[i])));
        const std::string escapedFirst = EscapedByte(static_cast<unsigned char>(raw[i]));
        for (const std::size_t j : reach[i]) {
            // Escaped: this byte alone (the others of its character follow
            // one by one, each escaped from here on).
            if (shown.substr(j, 4) == escapedFirst) {
                add(i + 1, j + 4);
            }
            if (!mustEscape && shown.substr(j, length) == raw.substr(i, length)) {
                add(i + length, j + length);
            }
        }
    }
    return std::find(reach[raw.size()].begin(), reach[raw.size()].end(), shown.size()) !=
           reach[raw.size()].end();
}

// The status line as the line shows it: "（空）" for none.
bool ShowsStatus(std::string_view status, std::string_view shown) {
    return status.empty() ? shown == "（空）" : ShownAs(status, shown);
}

bool IsOneLineOfText(std::string_view line) {
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t length = CharacterAt(line, i);
        if (length == 0 || IsControl(static_cast<unsigned char>(line[i]))) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Kind = NoStepReason::Kind;
    InputReader<kHeaderBytes> input(data, size);
    const std::string keyword = input.Take(input[1]);
    const std::string reply(input.Rest());

    const std::string status = adjust::StatusLineOf(reply);
    const std::size_t stop = reply.find_first_of(std::string_view("\r\n\0", 3));
    const std::string want = reply.substr(0, stop).substr(0, adjust::kStatusLineLimit);
    if (status != want) {
        Fail("the status line differs from the reply's first line", Escaped(reply));
    }

    constexpr Kind kKinds[] = {Kind::DialupDown, Kind::NoTime,      Kind::NoDate,    Kind::NoReply,
                               Kind::ProxyLogin, Kind::ProxyFailed, Kind::Unanswered};
    NoStepReason reason;
    reason.kind = kKinds[input[0] % std::size(kKinds)];
    const bool withDetail = reason.kind == Kind::NoReply || reason.kind == Kind::Unanswered;
    const bool withStatus = !withDetail && reason.kind != Kind::DialupDown;
    const bool aboutTheTime = reason.kind == Kind::NoTime || reason.kind == Kind::NoDate;
    reason.statusLine = withStatus ? status : "";
    reason.detail = withDetail ? reply : "";
    reason.tooLong = aboutTheTime && (input[2] & 1) != 0;
    reason.stillComing = aboutTheTime && (input[2] & 2) != 0;
    const std::string line = adjust::NoStepLine(reason, keyword);
    const std::string what = "reason " + std::to_string(input[0] % std::size(kKinds)) +
                             " keyword \"" + Escaped(keyword) + "\" reply \"" + Escaped(reply) +
                             "\"\nline \"" + Escaped(line) + "\"";
    if (!IsOneLineOfText(line)) {
        Fail("the line is not one line of UTF-8 text", what);
    }
    if (reason.kind == Kind::DialupDown) {
        if (line != "ダイヤルアップ接続されていないので、取得せずに終了します") {
            Fail("the dial-up line differs", what);
        }
        return 0;
    }

    const std::string_view start = "時刻を読めませんでした: ";
    std::string_view rest = line;
    if (!rest.starts_with(start)) {
        Fail("the line does not say that no time was read", what);
    }
    rest.remove_prefix(start.size());
    if (withDetail) {
        // Why no reply came, or what was waited for, as the log says it.
        std::string_view noReply = "応答が届きませんでした";
        if (reason.kind == Kind::NoReply) {
            if (!rest.starts_with(noReply)) {
                Fail("the line does not say that no reply came", what);
            }
            rest.remove_prefix(noReply.size());
            noReply = ": ";
            if (reply.empty() ? !rest.empty() : !rest.starts_with(noReply)) {
                Fail("the reason is not set off from the line", what);
            }
            rest.remove_prefix(reply.empty() ? 0 : noReply.size());
        }
        if (!ShownAs(reply, rest)) {
            Fail("the reason is not shown as it is", what);
        }
        return 0;
    }

    std::string afterWhat;
    if (reason.tooLong) {
        afterWhat += "。応答は " + std::to_string(adjust::kReplyBufferSize - 1) +
                     " バイトを超え、残せなかった部分にあったのかもしれません";
    }
    if (reason.stillComing) {
        afterWhat += "。応答はまだ届いている途中でした";
    }
    afterWhat += "。応答の 1 行目: ";
    if (reason.kind == Kind::NoTime) {
        // The keyword and the status line may hold the fixed text between
        // them: some place where it stands must split the rest rightly.
        const std::string_view before = "応答に keyword \"";
        const std::string between = "\" と、その後 40 バイト以内の時刻がありません" + afterWhat;
        if (!rest.starts_with(before)) {
            Fail("the line does not name the keyword", what);
        }
        rest.remove_prefix(before.size());
        bool split = false;
        for (std::size_t at = rest.find(between); at != std::string_view::npos && !split;
             at = rest.find(between, at + 1)) {
            split = ShownAs(keyword, rest.substr(0, at)) &&
                    ShowsStatus(status, rest.substr(at + between.size()));
        }
        if (!split) {
            Fail("the keyword or the status line is not shown as it is", what);
        }
        return 0;
    }
    const std::string fixed =
        (reason.kind == Kind::NoDate ? "応答に使える Date ヘッダーがありません"
         : reason.kind == Kind::ProxyLogin ? "プロキシがログインを求めています"
                                           : "プロキシが転送に失敗しました") +
        afterWhat;
    if (!rest.starts_with(fixed) || !ShowsStatus(status, rest.substr(fixed.size()))) {
        Fail("the status line is not shown as it is", what);
    }
    return 0;
}
