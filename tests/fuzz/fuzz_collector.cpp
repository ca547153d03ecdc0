// The reply's collection and reading through the real handlers: the input is
// a sequence of chunks that a fake socket hands to TimeRequest's read handler
// one read each, and the server's close then runs the disconnect handler
// (AdjustClock) as in the program. Checked against a model written here: the
// text the 30000-byte rule keeps (a chunk that does not fit is dropped whole,
// a chunk's text ends at its first NUL) with the places where bytes were
// dropped, and what the reading must make of it: the proxy's own reply, no
// keyword or no colon, a time read across a drop, a reply that may be cut
// and does not run on past its time, a reply that ends inside its time, or
// a time read. A clock step needs a gap line of 3 to 59 seconds.
//
// Input: an 8-byte header (missing bytes read as 0), then the keyword, then
// the chunks.
//   0      keyword length
//   1      bit 0: the reply may be cut (TLS without close_notify)
//   2..4   local clock h, m, s (taken modulo 24, 60, 60)
//   5      the filler byte (0 reads as '.')
//   6..7   unused
// Each chunk starts with a tag byte: below 0x80, that many literal bytes
// follow (fewer where the input ends); otherwise the tag's low 7 bits and the
// next byte, big-endian, modulo 10001, give a run of filler bytes, so that
// short inputs reach and pass the buffer's end.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/adjustclock.h"
#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "fuzz_support.h"
#include "platform/exception.h"
#include "platform/runlog.h"
#include "support/fakeclock.h"
#include "support/fakesocket.h"

namespace {

using adjust::fuzz::Escaped;
using adjust::fuzz::Fail;
using adjust::fuzz::GapOf;
using adjust::fuzz::InputReader;

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kChunkLimit = 10000;

struct Case {
    std::string keyword;
    bool mayBeCut = false;
    int localH = 0, localM = 0, localS = 0;
    std::vector<std::string> chunks;  // each 1..10000 bytes
};

Case Decode(const std::uint8_t* data, std::size_t size) {
    InputReader<kHeaderBytes> header(data, size);
    Case c;
    c.keyword = header.Take(header[0]);
    c.mayBeCut = (header[1] & 1) != 0;
    c.localH = header[2] % 24;
    c.localM = header[3] % 60;
    c.localS = header[4] % 60;
    const char fill = header[5] == 0 ? '.' : static_cast<char>(header[5]);
    while (!header.Rest().empty()) {
        const auto tag = static_cast<std::uint8_t>(header.Take(1)[0]);
        std::string chunk;
        if (tag < 0x80) {
            chunk = header.Take(tag);
        } else {
            const std::string low = header.Take(1);
            const std::size_t count = ((static_cast<std::size_t>(tag & 0x7F) << 8) |
                                       (low.empty() ? 0 : static_cast<std::uint8_t>(low[0]))) %
                                      (kChunkLimit + 1);
            chunk.assign(count, fill);
        }
        if (!chunk.empty()) {
            c.chunks.push_back(std::move(chunk));
        }
    }
    return c;
}

// ---- The model ------------------------------------------------------------

// What the collector keeps, and where a later piece joined text that was
// never side by side.
struct Collected {
    std::string text;
    std::vector<std::size_t> seams;
};

Collected Collect(const Case& c) {
    Collected kept;
    bool dropped = false;
    for (const std::string& chunk : c.chunks) {
        if (kept.text.size() + chunk.size() >= adjust::kReplyBufferSize) {
            dropped = true;
            continue;
        }
        const std::string_view text = std::string_view(chunk).substr(0, chunk.find('\0'));
        if (!text.empty()) {
            if (dropped) {
                kept.seams.push_back(kept.text.size());
            }
            dropped = false;
            kept.text.append(text);
        }
        if (text.size() < chunk.size()) {
            dropped = true;
        }
    }
    return kept;
}

// The line after the elapsed line that the reading must write: a fixed
// line, "Server " for a time read, or nothing.
enum class Outcome { Nothing, Line, Read };
struct Reading {
    Outcome outcome = Outcome::Nothing;
    std::string line;
};

Reading Model(const Case& c, const Collected& kept) {
    const std::string& text = kept.text;
    if (const auto line = adjust::fuzz::ReferenceProxysOwnLine(text)) {
        return {Outcome::Line, std::string(*line)};
    }
    const std::string_view keyword = std::string_view(c.keyword).substr(0, c.keyword.find('\0'));
    const std::size_t k = text.find(keyword);
    if (k == std::string::npos) {
        return {};
    }
    const std::size_t colon = std::string_view(text).substr(0, k + 40).find(':', k);
    if (colon == std::string_view::npos) {
        return {};
    }
    const std::size_t from = std::min(k, colon < 2 ? std::size_t{0} : colon - 2);
    const std::size_t to = std::max(colon + 6, k + keyword.size());
    for (const std::size_t seam : kept.seams) {
        if (seam > from && seam < to) {
            return {Outcome::Line, adjust::kStitchedLine};
        }
    }
    // Past the seams the collector keeps, text beyond the last one kept
    // counts as stitched.
    if (kept.seams.size() > adjust::kMaxSeams && to - 1 > kept.seams[adjust::kMaxSeams - 1]) {
        return {Outcome::Line, adjust::kStitchedLine};
    }
    if (c.mayBeCut && text.size() <= colon + 6) {
        return {Outcome::Line, adjust::kReplyCutLine};
    }
    if (text.size() < colon + 6) {
        return {Outcome::Line, adjust::kEndsInTimeLine};
    }
    return {Outcome::Read, {}};
}

// ---- The program's side ---------------------------------------------------

// What a fetch through the window's proxy says when the proxy asks for a
// login and none can be given.
const std::string kLoginAskedLine = "プロキシ 192.0.2.1:8080 がログインを求めています";

class Window final : public adjust::FetchWindow {
public:
    adjust::MemoryRunLog log;
    int LanType() const override { return 1; }
    bool ProxyUse() const override { return true; }
    std::string ServerText() const override { return "192.0.2.1"; }
    std::string PortText() const override { return "8080"; }
    std::string AdjustText() const override { return "0"; }
    adjust::RunLog& Log() override { return log; }
    void ProcessMessagesUntilDrawn() override {}
    void CloseMainWindow() override {}
};

std::string Describe(const Case& c, const std::vector<std::string>& lines) {
    std::string text = "keyword \"" + Escaped(c.keyword) + "\" may be cut " +
                       (c.mayBeCut ? "yes" : "no") + " chunks:";
    for (const std::string& chunk : c.chunks) {
        text += " " + std::to_string(chunk.size()) + " \"" +
                Escaped(std::string_view(chunk).substr(0, 24)) + "\"";
    }
    text += "\nlog:";
    for (const std::string& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Case c = Decode(data, size);

    static auto* const state = new adjust::FetchState();
    state->TimeUrl = "http://time.test/";
    state->TimeKeyword = c.keyword;
    state->Source = adjust::TimeSource::Page;
    adjust::test::FakeSocket socket;
    Window window;
    adjust::test::FakeClock clock;
    clock.SetTimeOfDay(c.localH, c.localM, c.localS);
    const adjust::RunMode mode;
    adjust::TimeRequest request(
        *state, socket, window, clock, [] { return 0; }, mode);
    socket.OnConnect = [&request] { request.ClientSocket1Connect(); };
    socket.OnRead = [&request] { request.ClientSocket1Read(); };
    socket.OnDisconnect = [&request] { request.ClientSocket1Disconnect(); };
    socket.mayBeCut = c.mayBeCut;

    try {
        request.StartClick();
        socket.Connect();
        for (const std::string& chunk : c.chunks) {
            socket.incoming += chunk;
            socket.receives.push_back(static_cast<int>(chunk.size()));
            socket.OnRead();
        }
        const Collected kept = Collect(c);
        const std::string_view buffer(state->ReplyBuffer.data());
        if (buffer != kept.text) {
            Fail("the collected text differs from the model", Describe(c, window.log.Lines()));
        }
        // A proxy that asks for a login, with no way to log in here: the fetch
        // says so in the log and through the error report, after its reading.
        std::optional<std::string> loginAsked;
        try {
            socket.PeerCloses();
        } catch (const adjust::Exception& e) {
            loginAsked = e.what();
        }

        const Reading want = Model(c, kept);
        const bool wantsLogin =
            want.outcome == Outcome::Line && want.line == adjust::kProxyLoginLine;
        if (wantsLogin != loginAsked.has_value() ||
            (loginAsked && *loginAsked != kLoginAskedLine)) {
            Fail("a proxy's login request and the error report disagree: " +
                     loginAsked.value_or("no report"),
                 Describe(c, window.log.Lines()));
        }
        std::vector<std::string> lines = window.log.Lines();
        if (loginAsked) {
            std::erase(lines, kLoginAskedLine);
        }
        // "接続しました", "切断されました", the elapsed line, then the reading's.
        if (lines.size() < 3) {
            Fail("fewer lines than a fetch writes", Describe(c, lines));
        }
        const std::optional<std::string> next =
            lines.size() > 3 ? std::optional<std::string>(lines[3]) : std::nullopt;
        const bool matches =
            (want.outcome == Outcome::Nothing && !next) ||
            (want.outcome == Outcome::Line && next == want.line && lines.size() == 4) ||
            (want.outcome == Outcome::Read && next && next->starts_with("Server "));
        if (!matches) {
            Fail("the reading differs from the model: wanted " +
                     (want.outcome == Outcome::Read ? std::string("a time read") : want.line),
                 Describe(c, lines));
        }
        if (!clock.stepCalls.empty()) {
            std::optional<long long> gap;
            for (const std::string& line : lines) {
                if (const auto g = GapOf(line)) {
                    gap = g;
                }
            }
            const bool lawful = gap && ((*gap >= 3 && *gap <= 59) || (*gap <= -3 && *gap >= -59));
            if (want.outcome != Outcome::Read || clock.stepCalls.size() != 1 || !lawful) {
                Fail("the clock was moved without a time read and a gap of 3 to 59 seconds",
                     Describe(c, lines));
            }
        }
    } catch (const std::exception& e) {
        Fail("unexpected exception", e.what());
    }
    return 0;
}
