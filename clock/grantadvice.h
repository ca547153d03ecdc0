// How the helper adjust-settime gets the right to set the clock: one recipe,
// given as the same commands by the failure line, the install's printout
// (app/settime-install.cmake), the README and the manual page.
//
// - A per-user install (the helper is the user's own file): make it the
//   user's alone, then grant the capability as root:
//       chmod 0700 P
//       setcap cap_sys_time+ep P                  (as root)
// - A system install (root's file): as root, a group for those who may set
//   the clock, the user in it, the helper root:group mode 0750, and the
//   capability last, since changing owner, group or mode drops it:
//       groupadd -f --system timeadj
//       usermod -aG timeadj USER
//       chown root:timeadj P
//       chmod 0750 P
//       setcap cap_sys_time+ep P
//
// Whoever may run the helper once it holds the capability can set the clock
// to any time; the helper refuses to run while others may (exit status 6).
#pragma once

#include <string>
#include <vector>

namespace adjust {

inline constexpr const char* kSettimeGroup = "timeadj";

enum class HelperOwner {
    User,    // a per-user install: the helper is this user's own file
    System,  // anything else: root's, or another user's
};

// Whose helper the file at `path` is: User when the file (or, while it is
// missing, its folder) belongs to this process's real user and that user is
// not root.
HelperOwner OwnerOfHelper(const std::string& path);

// The name of this process's real user, or its number when it has no name.
std::string CurrentUserName();

// The recipe's commands in order, for the helper at `path` (written as a
// shell word) and, for a system install, the user `user` to let in.
std::vector<std::string> GrantCommands(HelperOwner owner, const std::string& path,
                                       const std::string& user);

// The same commands as advice for the failure line.
std::string GrantAdvice(HelperOwner owner, const std::string& path, const std::string& user);

// For a helper that this user may not run: the recipe's step that lets
// `user` in, with the group the file at `path` has (timeadj when it cannot
// be read).
std::string JoinGroupAdvice(const std::string& path, const std::string& user);

// Where this process runs, as far as the helper's right is concerned.
struct CapabilityScope {
    // CAP_SYS_TIME is in this process's capability bounding set. Without it
    // the kernel refuses (EPERM) to start a file that holds cap_sys_time, and
    // no group, helper or grant can set the clock from here: a container, a
    // sandbox, a service whose unit leaves the capability out.
    bool clockCapabilityBounded = true;
    // This process runs as a user that systemd made for one service run
    // (DynamicUser=): the system service, which holds CAP_SYS_TIME itself
    // and never needs the helper. Its name means nothing to an administrator.
    bool dynamicUser = false;
};

// systemd hands out the users of DynamicUser= from this range only.
bool IsDynamicServiceUser(unsigned uid);

// This process's scope: its bounding set and its real user.
CapabilityScope ThisProcessScope();

// What the failure line says for a helper the kernel would not start with
// `error` (EACCES: not allowed to run it; EPERM: allowed, but its capability
// cannot take effect here), and for any helper of the system service.
struct RefusalText {
    std::string reason;
    std::string advice;
};
RefusalText HelperStartRefused(int error, const CapabilityScope& scope, const std::string& path,
                               const std::string& user);

// The advice for the system service (a dynamic user), whatever went wrong
// with the helper: the service's own capability is what must work.
std::string ServiceCapabilityAdvice(const CapabilityScope& scope);

}  // namespace adjust
