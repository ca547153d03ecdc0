// The contract between the window and adjust-settime, the small program that
// steps the clock for a user who may not set it: its file name, the one
// argument it takes and the statuses it exits with. Both sides include this
// header, so the rule cannot drift apart. Header only and free of anything but
// the language: the helper program links nothing of ours.
#pragma once

#include <string_view>

namespace adjust::settime {

// Installed beside the program file; the window never looks for it elsewhere.
inline constexpr std::string_view kFileName = "adjust-settime";

// The only steps the helper makes: whole seconds whose absolute value lies in
// this range, the same range in which the window corrects the clock.
inline constexpr long long kMinStep = 3;
inline constexpr long long kMaxStep = 59;

// Exit statuses. 1 is left out on purpose: a crash of the C library's own
// start-up or a shell's "command failed" must never read as one of ours.
enum Status : int {
    kSet = 0,           // the clock now reads the old whole second plus the step
    kBadUsage = 2,      // not exactly one argument, or one the rule refuses
    kReadFailed = 3,    // the clock could not be read; nothing was set
    kNotPermitted = 4,  // the kernel refused for want of CAP_SYS_TIME (EPERM)
    kSetFailed = 5,     // the kernel refused for another reason; nothing was set
};

// The argument rule: an optional "+" or "-", then one or more decimal digits,
// nothing else (no blank, no prefix, no exponent), and an absolute value in
// kMinStep..kMaxStep. Leading zeros are digits like any other. On success
// stores the step in `step`; otherwise leaves it alone. Never overflows: the
// scan stops as soon as the value leaves the range.
constexpr bool ParseStep(std::string_view text, long long& step) {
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
        if (value > kMaxStep) {
            return false;
        }
    }
    if (value < kMinStep) {
        return false;
    }
    step = negative ? -value : value;
    return true;
}

}  // namespace adjust::settime
