// The helper's side of its contract over arbitrary bytes: the one argument
// it takes, the split of an offset into what ADJ_SETOFFSET takes, and the
// self-check that decides whether it runs. Each against a model written here
// from the rules alone:
// - ParseOffsetMs accepts exactly an optional sign and one or more ASCII
//   digits (nothing else, NUL included) whose value, however many leading
//   zeros, lies in 2500..59500; it stores that value with its sign and
//   leaves the output alone otherwise;
// - SplitOffset gives whole seconds and microseconds in 0..999999 that add up
//   to the offset exactly, for every 64-bit value;
// - RefusalFor refuses only a process that holds the right, and then names
//   the first reason of: cannot examine, set-id and root's, a file capability
//   with the file open to others, a file capability with a second name.
//
// Input: a 32-byte header (missing bytes read as 0), then the argument text.
//   0..7   an offset in microseconds (big-endian, signed) for SplitOffset
//   8..11  st_mode bits; 12..15 owner; 16..23 number of names
//   24     bit 0 extended ACL, 1 file capability, 2 right held, 3 unknown
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clock/settime.h"
#include "fuzz_support.h"

namespace {

namespace st = adjust::settime;
using adjust::fuzz::Escaped;
using adjust::fuzz::Fail;
using adjust::fuzz::InputReader;

constexpr std::size_t kHeaderBytes = 32;

std::uint64_t BigEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// The argument's value by the rule, or -1 when the rule refuses it. The
// digits are compared as text, so no length of them can overflow.
long long ReferenceOffset(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return -1;
    }
    const std::size_t first = text.find_first_not_of('0');
    const std::string_view digits =
        first == std::string_view::npos ? std::string_view{} : text.substr(first);
    if (digits.size() > 5) {
        return -1;
    }
    long long value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    if (value < 2500 || value > 59500) {
        return -1;
    }
    return negative ? -value : value;
}

void CheckArgument(std::string_view text) {
    constexpr long long kUntouched = 0x5a5a5a5a5a5aLL;
    long long offset = kUntouched;
    const bool accepted = st::ParseOffsetMs(text, offset);
    const long long want = ReferenceOffset(text);
    if (accepted != (want != -1) || offset != (accepted ? want : kUntouched)) {
        Fail("the argument rule differs from the model", Escaped(text));
    }
    // What the helper accepts is within half a second of a step it may make.
    if (accepted && (offset < 0 ? -offset : offset) / 1000 > st::kMaxStep) {
        Fail("an accepted offset beyond the largest step", Escaped(text));
    }
}

void CheckSplit(long long micros) {
    const st::Offset offset = st::SplitOffset(micros);
    const __int128 whole = static_cast<__int128>(offset.sec) * 1'000'000 + offset.usec;
    if (offset.usec < 0 || offset.usec > 999'999 || whole != micros) {
        Fail("the offset's split does not add up", std::to_string(micros));
    }
}

void CheckRefusal(const std::uint8_t* header) {
    st::SelfFacts facts;
    facts.mode = static_cast<unsigned>(BigEndian(header + 8, 4));
    facts.owner = static_cast<unsigned>(BigEndian(header + 12, 4));
    facts.links = BigEndian(header + 16, 8);
    facts.extendedAcl = (header[24] & 1) != 0;
    facts.fileGrantsCap = (header[24] & 2) != 0;
    facts.holdsCap = (header[24] & 4) != 0;
    facts.unknown = (header[24] & 8) != 0;

    using R = st::Refusal;
    const bool setIdRoots = (facts.mode & (04000U | 02000U)) != 0 && facts.owner == 0;
    const bool othersMayRun = (facts.mode & 01U) != 0 || facts.extendedAcl;
    R want = R::kNone;
    if (!facts.holdsCap) {
        want = R::kNone;
    } else if (facts.unknown) {
        want = R::kUnknown;
    } else if (setIdRoots) {
        want = R::kSetId;
    } else if (facts.fileGrantsCap && othersMayRun) {
        want = R::kOpenToOthers;
    } else if (facts.fileGrantsCap && facts.owner != 0 && (facts.mode & 010U) != 0) {
        want = R::kNotOwnerOnly;  // one user's own file that its group may run
    } else if (facts.fileGrantsCap && facts.links > 1) {
        want = R::kLinked;
    }
    if (st::RefusalFor(facts) != want || st::MustRefuse(facts) != (want != R::kNone)) {
        Fail("the self-check differs from the model",
             "mode " + std::to_string(facts.mode) + " owner " + std::to_string(facts.owner) +
                 " links " + std::to_string(facts.links) + " flags " + std::to_string(header[24]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const InputReader<kHeaderBytes> input(data, size);
    CheckArgument(input.Rest());
    CheckSplit(static_cast<long long>(BigEndian(input.Header(), 8)));
    CheckRefusal(input.Header());
    return 0;
}
