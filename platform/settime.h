// The contract between the window and adjust-settime, the small program that
// steps the clock for a user who may not set it: its file name, the one
// argument it takes (the offset in milliseconds) and the statuses it exits
// with. Both sides include this header, so the rule cannot drift apart.
// Header only and free of anything but the language: the helper program
// links nothing of ours.
#pragma once

#include <string_view>

namespace adjust::settime {

// Installed beside the program file; the window never looks for it elsewhere.
inline constexpr std::string_view kFileName = "adjust-settime";

// The clock is stepped only when the gap read, in whole seconds, has an
// absolute value in this range: the same rule for the window and the helper.
inline constexpr long long kMinStep = 3;
inline constexpr long long kMaxStep = 59;

// A step is applied as an offset that lands the clock in the middle of the
// server's second: the gap plus half a second less the fraction of a second
// at which the server's time arrived. So its absolute value lies within half
// a second of a step in the range above, and the helper takes only that, in
// milliseconds: 2500 to 59500.
inline constexpr long long kMinOffsetMs = kMinStep * 1000 - 500;
inline constexpr long long kMaxOffsetMs = kMaxStep * 1000 + 500;

// Exit statuses. 1 is left out on purpose: a crash of the C library's own
// start-up or a shell's "command failed" must never read as one of ours.
enum Status : int {
    kSet = 0,           // the clock was moved by the offset
    kBadUsage = 2,      // not exactly one argument, or one the rule refuses
    kReadFailed = 3,    // the clock could not be read; nothing was set
    kNotPermitted = 4,  // the kernel refused for want of CAP_SYS_TIME (EPERM)
    kSetFailed = 5,     // the kernel refused for another reason; nothing was set
    kExposed = 6,       // it holds its capability but others may run it; nothing was set
};

// What the helper knows about its own file and itself when it starts.
struct SelfFacts {
    unsigned mode = 0;           // st_mode permission bits of the program file
    bool extendedAcl = false;    // an access ACL beyond owner/group/other is set
    bool fileGrantsCap = false;  // the file carries a file capability
    bool holdsCap = false;       // this process may set the clock (effective CAP_SYS_TIME)
};

// Whether the helper must refuse to run: it holds the right to set the clock
// and that right came with a file that accounts other than its owner and its
// group may run (execute for others, or an ACL naming further users or
// groups). Whoever may run the helper can set the clock to any time, one step
// after another, so the file must be as closed as the administrator meant it
// to be. A process that holds the right without a file capability (root, or a
// service granting it) gained nothing from this file and is let through, as
// is a file capability the kernel did not honour for this caller.
constexpr bool MustRefuse(const SelfFacts& facts) {
    constexpr unsigned kOthersExecute = 01;
    const bool othersMayRun = (facts.mode & kOthersExecute) != 0 || facts.extendedAcl;
    return facts.holdsCap && facts.fileGrantsCap && othersMayRun;
}

// The one clock change the helper and the window make, as ADJ_SETOFFSET
// takes it without ADJ_NANO: whole seconds and microseconds, the microseconds
// always in 0..999999 as the kernel requires (so -2.25 s is -3 s + 750000 us).
// Being relative, the change moves the clock by the offset from the moment it
// lands, however long the caller was held before it: it never sets a time
// read earlier.
struct Offset {
    long long sec = 0;
    long long usec = 0;
};
constexpr Offset SplitOffset(long long micros) {
    constexpr long long kMicrosPerSecond = 1'000'000;
    long long sec = micros / kMicrosPerSecond;
    long long usec = micros % kMicrosPerSecond;
    if (usec < 0) {
        sec -= 1;
        usec += kMicrosPerSecond;
    }
    return {sec, usec};
}

// The argument rule: the offset in milliseconds, an optional "+" or "-",
// then one or more decimal digits, nothing else (no blank, no prefix, no
// exponent, no fraction), and an absolute value in kMinOffsetMs..kMaxOffsetMs.
// Leading zeros are digits like any other. On success stores the offset in
// `offsetMs`; otherwise leaves it alone. Never overflows: the scan stops as
// soon as the value leaves the range.
constexpr bool ParseOffsetMs(std::string_view text, long long& offsetMs) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
        if (value > kMaxOffsetMs) {
            return false;
        }
    }
    if (value < kMinOffsetMs) {
        return false;
    }
    offsetMs = negative ? -value : value;
    return true;
}

}  // namespace adjust::settime
