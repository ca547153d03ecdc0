// adjust-settime OFFSET
//
// Moves the wall clock by OFFSET milliseconds (an integer whose absolute value
// is 2500 to 59500, see clock/settime.h): one ADJ_SETOFFSET change in
// microseconds, without ADJ_NANO. Being relative, it never sets a stale time,
// however long it is held before the change (stopped, or not scheduled): the
// clock moves by the offset from the moment the change lands.
//
// It exists so that the window never needs the right to set the clock. Only
// the administrator gives this file the capability cap_sys_time, and only once
// it is closed to everyone but its owner and one group: whoever may run it can
// set the clock to any time, one step after another. It checks that itself
// when it starts, and refuses to run while it holds the right with a file that
// is not so closed: one that others may run (a hand-made setcap on a mode 0755
// file), one of a user's that anyone but that user may run, one that is
// set-user-ID or set-group-ID and root's, one with a second
// name (which would keep working after the other is removed), or one it cannot
// examine (see RefusalFor in clock/settime.h).
//
// Exit statuses (also in README):
//   0  set
//   2  bad usage: not exactly one argument, or one the rule refuses
//   3  the clock could not be read; nothing was set
//   4  not permitted (EPERM): the file lacks its capability, or the file system
//      or the caller's bounding set does not honour it
//   5  the kernel refused the new time for another reason; nothing was set
//   6  refused: it holds the right to set the clock while its file is open
//      to accounts other than its owner and group (its owner alone when the
//      file is not root's), set-id and root's, has
//      more than one name, or cannot be examined; its line says which and
//      what to do; nothing was set
//
// What must stay true: it reads nothing but its one argument, the clock and
// the attributes of its own file (through /proc/self/exe, never opened). No
// environment variable, no locale, no other file, no other argument; no Qt and
// nothing of ours but headers is linked in. The C library's and the dynamic
// loader's own use of the environment is defused by the kernel: a program
// started with file capabilities runs in secure-execution mode (AT_SECURE), in
// which the loader ignores LD_PRELOAD, LD_LIBRARY_PATH and their kin, so no
// library of the caller's choosing can run inside it with the capability. It
// ignores SIGPIPE, so that an error line nobody reads never ends it.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "clock/clockstep.h"
#include "clock/settime.h"

namespace {

namespace st = adjust::settime;

// One line on standard error for whoever runs it by hand. write() only: no
// stdio buffers, no locale.
int Fail(int status, std::string_view why) {
    const std::string_view prefix = "adjust-settime: ";
    const std::string_view end = "\n";
    for (const std::string_view part : {prefix, why, end}) {
        if (write(STDERR_FILENO, part.data(), part.size()) < 0) {
            break;
        }
    }
    return status;
}

// The program file as the kernel started it: the magic link follows the file
// itself, even if it was renamed since.
constexpr const char* kSelf = "/proc/self/exe";

bool HoldsSysTime() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return true;  // cannot tell: assume the worst, the check then decides
    }
    return (data[CAP_SYS_TIME / 32].effective & (1U << (CAP_SYS_TIME % 32))) != 0;
}

// Whether the file carries the extended attribute `name`; false with `unknown`
// set when that cannot be told. Only its absence (ENODATA) and a file system
// without such attributes (ENOTSUP, the same value as EOPNOTSUPP) mean none:
// any other failure must not pass for "no capability" or "no ACL".
bool HasAttribute(const char* name, bool& unknown) {
    // A size query: the value itself is never read.
    if (getxattr(kSelf, name, nullptr, 0) >= 0) {
        return true;
    }
    if (errno != ENODATA && errno != ENOTSUP) {
        unknown = true;
    }
    return false;
}

// What the helper can tell about its own file. Anything it cannot tell is
// marked unknown, which makes it refuse if it holds the capability.
st::SelfFacts ReadSelfFacts() {
    st::SelfFacts facts;
    facts.holdsCap = HoldsSysTime();
#ifdef ADJUST_SETTIME_TEST_EXPOSED
    // A build for the tests only, never installed: it takes its own file for
    // one that holds its capability (and itself for holding it), so that the
    // refusals can be shown without any file holding one.
    facts.fileGrantsCap = true;
    facts.holdsCap = true;
#endif
    struct stat self {};
    if (stat(kSelf, &self) != 0) {
        facts.unknown = true;
        return facts;
    }
    facts.mode = static_cast<unsigned>(self.st_mode) & 07777U;
    facts.owner = static_cast<unsigned>(self.st_uid);
    facts.links = static_cast<unsigned long long>(self.st_nlink);
#ifndef ADJUST_SETTIME_TEST_EXPOSED
    facts.fileGrantsCap = HasAttribute("security.capability", facts.unknown);
#endif
    facts.extendedAcl = HasAttribute("system.posix_acl_access", facts.unknown);
    return facts;
}

// The line for a refusal: why, and what the administrator can do.
std::string_view RefusalLine(st::Refusal refusal) {
    switch (refusal) {
        case st::Refusal::kSetId:
            return "refused: its file is set-user-ID or set-group-ID and owned by root, which "
                   "gives it every right; as root, run chmod u-s,g-s on it (it needs only "
                   "cap_sys_time)";
        case st::Refusal::kLinked:
            return "refused: it holds cap_sys_time but its file has more than one name (a hard "
                   "link); as root, revoke it with setcap -r on it, since rm of one name leaves "
                   "the other working, then remove the other names";
        case st::Refusal::kUnknown:
            return "refused: it holds the right to set the clock but cannot read its file's "
                   "attributes (capability, ACL); as root, check it with getcap and getfacl, or "
                   "revoke it with setcap -r";
        case st::Refusal::kNotOwnerOnly:
            return "refused: it holds cap_sys_time but its file is not root's and accounts other "
                   "than its owner may run it; as root, run chmod go-rwx on it (and remove any "
                   "ACL), or setcap -r";
        case st::Refusal::kOpenToOthers:
        case st::Refusal::kNone:
            break;
    }
    return "refused: it holds cap_sys_time but accounts other than its owner and group may "
           "run it; as root, run chmod o-rwx on it (and remove any ACL), or setcap -r";
}

}  // namespace

int main(int argc, char** argv) {
    // An error line written to a closed pipe must not end the helper before
    // its exit status says what happened.
    (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for a valid signal
    long long offsetMs = 0;
    if (argc != 2 || argv[1] == nullptr || !st::ParseOffsetMs(argv[1], offsetMs)) {
        return Fail(
            st::kBadUsage,
            "usage: adjust-settime OFFSET (milliseconds, 2500 to 59500 or -59500 to -2500)");
    }
    if (const st::Refusal refusal = st::RefusalFor(ReadSelfFacts());
        refusal != st::Refusal::kNone) {
        return Fail(st::kExposed, RefusalLine(refusal));
    }
    bool readFailed = false;
    const int error = st::StepRealtimeClock(offsetMs * 1000, readFailed);
    if (readFailed) {
        return Fail(st::kReadFailed, "cannot read the clock");
    }
    if (error == EPERM) {
        return Fail(st::kNotPermitted, "not permitted (the file needs cap_sys_time)");
    }
    if (error != 0) {
        return Fail(st::kSetFailed, "the kernel refused the new time");
    }
    return st::kSet;
}
