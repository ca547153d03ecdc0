// A proxy's answer to CONNECT over arbitrary bytes, as the TLS socket reads
// it: the end of its header, its status line and whether it opens the
// tunnel, against a model written here:
// - the answer ends one past the first line (LF-terminated, a CR before the
//   LF not part of it) that is empty; before that LF has come it has not
//   ended, however it was cut into reads, and what comes after the end is
//   left whole for the TLS handshake;
// - the status line is the answer up to its first LF, less one CR before it;
// - a status line of the form "HTTP/d.d ddd" with or without a reason opens
//   the tunnel exactly when its code is 2xx; no other line opens it unless it
//   starts with "HTTP/", is at least that long, and its first blank is
//   followed by a '2' (proxies' own shapes are taken leniently, never one
//   without a 2 where the code stands).
//
// Input: a 4-byte header, then the answer.
//   0..3  four cut points (each modulo the answer's length + 1) at which the
//         answer is split into reads
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "net/tunnel.h"

namespace {

using adjust::fuzz::Escaped;
using adjust::fuzz::Fail;
using adjust::fuzz::InputReader;

constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kNotEnded = std::string_view::npos;

std::size_t ReferenceEnd(std::string_view answer) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        if (answer[i] != '\n') {
            continue;
        }
        const std::size_t length = i - begin;
        if (length == 0 || (length == 1 && answer[begin] == '\r')) {
            return i + 1;
        }
        begin = i + 1;
    }
    return kNotEnded;
}

std::string ReferenceStatus(std::string_view answer) {
    std::string line(answer.substr(0, answer.find('\n')));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "HTTP/d.d ddd" and nothing, or a blank and anything, after it.
bool WellFormed(std::string_view line) {
    return line.size() >= 12 && line.starts_with("HTTP/") && IsDigit(line[5]) && line[6] == '.' &&
           IsDigit(line[7]) && line[8] == ' ' && IsDigit(line[9]) && IsDigit(line[10]) &&
           IsDigit(line[11]) && (line.size() == 12 || line[12] == ' ');
}

void CheckOpens(std::string_view answer, const std::string& status) {
    const bool opens = adjust::TunnelOpens(status);
    if (WellFormed(status)) {
        if (opens != (status[9] == '2')) {
            Fail("a well-formed status line opens other than by its code", Escaped(answer));
        }
        return;
    }
    const std::size_t blank = status.find(' ');
    if (opens &&
        (status.size() < 12 || !status.starts_with("HTTP/") || blank == std::string::npos ||
         blank + 1 >= status.size() || status[blank + 1] != '2')) {
        Fail("a status line without a 2 for its code opens the tunnel", Escaped(answer));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const InputReader<kHeaderBytes> input(data, size);
    const std::string answer(input.Rest());

    const std::size_t end = adjust::TunnelReplyEnd(answer);
    if (end != ReferenceEnd(answer)) {
        Fail("the answer's end differs from the model", Escaped(answer));
    }

    // Read by read, as the socket gathers it: the end is found at the first
    // read that brings it, at the same place, and never before.
    std::array<std::size_t, 4> cuts{};
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        cuts[i] = input[i] % (answer.size() + 1);
    }
    std::sort(cuts.begin(), cuts.end());
    std::string gathered;
    std::size_t from = 0;
    bool ended = false;
    for (std::size_t i = 0; i <= cuts.size() && !ended; ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : answer.size();
        gathered.append(answer, from, to - from);
        from = to;
        const std::size_t found = adjust::TunnelReplyEnd(gathered);
        if (found == kNotEnded) {
            continue;
        }
        ended = true;
        if (found != end || answer.substr(found) != std::string_view(answer).substr(end)) {
            Fail("the end found read by read differs from the whole answer's", Escaped(answer));
        }
    }
    if (ended != (end != kNotEnded)) {
        Fail("the end read by read and in the whole answer disagree", Escaped(answer));
    }
    if (end == kNotEnded) {
        return 0;
    }

    const std::string status = adjust::TunnelStatusLine(answer);
    if (status != ReferenceStatus(answer) || status.find('\n') != std::string::npos) {
        Fail("the status line differs from the model", Escaped(answer));
    }
    CheckOpens(answer, status);
    return 0;
}
