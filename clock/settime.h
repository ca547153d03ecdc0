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
    kExposed = 6,       // it holds the right but its file is not closed; nothing was set
};

// What the helper knows about its own file and itself when it starts.
struct SelfFacts {
    unsigned mode = 0;             // st_mode permission bits of the program file (set-id included)
    bool extendedAcl = false;      // an access ACL beyond owner/group/other is set
    bool fileGrantsCap = false;    // the file carries a file capability
    bool holdsCap = false;         // this process may set the clock (effective CAP_SYS_TIME)
    unsigned owner = 0;            // the file's owner (0: root)
    unsigned long long links = 1;  // the file's number of names (hard links)
    // The file could not be examined: no stat, or reading the capability or
    // the ACL attribute failed for another reason than its absence or a file
    // system without such attributes.
    bool unknown = false;
};

// Why the helper refuses to run; kNone: it runs.
enum class Refusal {
    kNone,
    kOpenToOthers,  // a file capability on a file that others may run
    kNotOwnerOnly,  // a file capability on a file not root's that its group may run
    kSetId,         // set-user-ID or set-group-ID on a file of root's
    kLinked,        // a file capability on a file with more than one name
    kUnknown,       // the file could not be examined
};

// Whether, and why, the helper must refuse to run. It refuses only while it
// holds the right to set the clock, and then whenever it cannot show that the
// right came from a file as closed as the administrator meant it to be, since
// whoever may run the helper can set the clock to any time, one step after
// another:
// - the file could not be examined (nothing shows where the right came from);
// - the file is set-user-ID or set-group-ID and root's: that gives every
//   right to every account that may run it, with no file attribute at all;
// - the right came with the file (a file capability) and accounts other than
//   its owner and group may run it (execute for others, or an ACL naming
//   further users or groups);
// - the right came with a file that is not root's and its group may run it:
//   such a file is one user's own (chmod 0700), and a group execute bit there
//   hands the clock to everyone who shares that user's group, which no
//   administrator chose;
// - the right came with the file and the file has another name: removing one
//   name leaves the other, capability and all, so a revoked helper would still
//   work (it must be revoked with setcap -r).
// A process that holds the right without any of these (root, or a service
// granting it) gained nothing from this file and is let through, as is a file
// whose capability the kernel did not honour for this caller.
constexpr Refusal RefusalFor(const SelfFacts& facts) {
    constexpr unsigned kOthersExecute = 01;
    constexpr unsigned kGroupExecute = 010;
    constexpr unsigned kSetIdBits = 06000;
    if (!facts.holdsCap) {
        return Refusal::kNone;
    }
    if (facts.unknown) {
        return Refusal::kUnknown;
    }
    if ((facts.mode & kSetIdBits) != 0 && facts.owner == 0) {
        return Refusal::kSetId;
    }
    if (!facts.fileGrantsCap) {
        return Refusal::kNone;
    }
    if ((facts.mode & kOthersExecute) != 0 || facts.extendedAcl) {
        return Refusal::kOpenToOthers;
    }
    if (facts.owner != 0 && (facts.mode & kGroupExecute) != 0) {
        return Refusal::kNotOwnerOnly;
    }
    return facts.links > 1 ? Refusal::kLinked : Refusal::kNone;
}

constexpr bool MustRefuse(const SelfFacts& facts) {
    return RefusalFor(facts) != Refusal::kNone;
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
