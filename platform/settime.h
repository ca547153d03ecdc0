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
// - the right came with the file and the file has another name: removing one
//   name leaves the other, capability and all, so a revoked helper would still
//   work (it must be revoked with setcap -r).
// A process that holds the right without any of these (root, or a service
// granting it) gained nothing from this file and is let through, as is a file
// whose capability the kernel did not honour for this caller.
constexpr Refusal RefusalFor(const SelfFacts& facts) {
    constexpr unsigned kOthersExecute = 01;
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
    return facts.links > 1 ? Refusal::kLinked : Refusal::kNone;
}

constexpr bool MustRefuse(const SelfFacts& facts) {
    return RefusalFor(facts) != Refusal::kNone;
}

// The one clock change the helper makes, as an offset for ADJ_SETOFFSET
// (ADJ_NANO): the step less the sub-second part read, so that the clock lands
// on a whole second as of the reading. Being relative, it moves the clock by
// less than the step plus one second however long the caller is held between
// the reading and the call; an absolute time would set a stale one. `readNsec`
// outside 0..999999999 is treated as 0. The nanoseconds are always in
// 0..999999999, as the kernel requires.
struct Offset {
    long long sec = 0;
    long long nsec = 0;
};
constexpr Offset StepOffset(long long step, long long readNsec) {
    constexpr long long kNanosPerSecond = 1'000'000'000;
    if (readNsec <= 0 || readNsec >= kNanosPerSecond) {
        return {step, 0};
    }
    return {step - 1, kNanosPerSecond - readNsec};
}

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
