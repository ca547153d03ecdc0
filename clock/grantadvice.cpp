/*
 * Builds the texts that tell a user how the clock can be set, and gathers the facts they depend
 * on. OwnerOfHelper, CurrentUserName and ThisProcessScope ask the system; the other functions,
 * JoinGroupAdvice's group lookup apart, work from their arguments alone. The commands are only
 * worded here and never run. GrantAdvice wraps the list from GrantCommands in prose, while
 * HelperStartRefused chooses between service, environment and group advice.
 */
#include "clock/grantadvice.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "clock/helperway.h"

namespace adjust {

HelperOwner OwnerOfHelper(const std::string& path) {
    const uid_t user = getuid();
    struct stat info {};
    bool known = stat(path.c_str(), &info) == 0;
    if (!known) {
        const std::size_t slash = path.rfind('/');
        // The slash is kept so that a file in the root folder gives "/" and not an empty path:
        // "/opt/x" gives "/opt/", "/x" gives "/", and a bare "x" gives ".".
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        known = stat(folder.c_str(), &info) == 0;
    }
    // When neither the file nor its folder can be read, the answer is System. Root gets System
    // even for a file it owns.
    return known && user != 0 && info.st_uid == user ? HelperOwner::User : HelperOwner::System;
}

std::string CurrentUserName() {
    const uid_t user = getuid();
    std::array<char, 4096> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested. An
    // error, such as an entry too long for the buffer, also ends in the number.
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    return std::to_string(user);
}

std::vector<std::string> GrantCommands(HelperOwner owner, const std::string& path,
                                       const std::string& user) {
    // Already a shell word, so the commands below join it as it is; quoting it again would change
    // the path.
    const std::string file = ShellWord(path);
    const std::string setcap = "setcap cap_sys_time+ep " + file;
    if (owner == HelperOwner::User) {
        // GrantAdvice reads this pair by position: the first command is the user's own, the second
        // is root's.
        return {"chmod 0700 " + file, setcap};
    }
    const std::string group = kSettimeGroup;
    // The group must exist before usermod and chown name it. With -f, groupadd also succeeds when
    // the group is already there, and -a keeps the user's other groups.
    return {"groupadd -f --system " + group, "usermod -aG " + group + " " + ShellWord(user),
            "chown root:" + group + " " + file, "chmod 0750 " + file, setcap};
}

std::string GrantAdvice(HelperOwner owner, const std::string& path, const std::string& user) {
    const std::vector<std::string> commands = GrantCommands(owner, path, user);
    if (owner == HelperOwner::User) {
        return commands[0] + " を実行し、root で " + commands[1] + " を実行してください";
    }
    std::string all;
    for (const std::string& command : commands) {
        // Joined with && so that a failing command stops the rest: setcap is not reached while the
        // owner or mode is still unchanged.
        all += (all.empty() ? "" : " && ") + command;
    }
    // The group takes effect at the user's next login.
    return "root で " + all + " を実行し、ログインし直してください";
}

std::string JoinGroupAdvice(const std::string& path, const std::string& user) {
    std::string group = kSettimeGroup;
    struct stat info {};
    std::array<char, 4096> buffer{};
    // The string `group` above hides the type's name, so the word `struct` is needed here.
    struct group entry {};
    struct group* found = nullptr;
    if (stat(path.c_str(), &info) == 0 &&
        getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->gr_name != nullptr && found->gr_name[0] != '\0') {
        group = found->gr_name;
    }
    return "root で usermod -aG " + ShellWord(group) + " " + ShellWord(user) +
           " を実行してこのユーザーをグループ " + group + " に加え、ログインし直してください";
}

namespace {

// Why the capability cannot take effect, when the bounding set lacks it.
constexpr const char* kNotBoundedWhy =
    "このプロセスの capability の上限 (bounding set) に CAP_SYS_TIME がないためです"
    "（コンテナーやサンドボックスの中、またはそう制限したサービス）";
constexpr const char* kElsewhere =
    "時刻はこの環境の外（ホスト）で合わせるか、CAP_SYS_TIME を制限しない環境で実行してください";

}  // namespace

// Both ends belong to the range: 61184 and 65519 give true, 65520 gives false.
bool IsDynamicServiceUser(unsigned uid) {
    // systemd's DYNAMIC_UID_MIN and DYNAMIC_UID_MAX (docs/UIDS-GIDS.md).
    return uid >= 61184U && uid <= 65519U;
}

CapabilityScope ThisProcessScope() {
    CapabilityScope scope;
    // 1: in the set; 0: not; -1 (an old kernel): assume it is, as before.
    scope.clockCapabilityBounded = prctl(PR_CAPBSET_READ, CAP_SYS_TIME, 0, 0, 0) != 0;
    scope.dynamicUser = IsDynamicServiceUser(getuid());
    return scope;
}

std::string ServiceCapabilityAdvice(const CapabilityScope& scope) {
    if (!scope.clockCapabilityBounded) {
        return std::string("このサービスに与えた権限 CAP_SYS_TIME は効いていません: ") +
               kNotBoundedWhy + "。" + kElsewhere;
    }
    return "このサービスは補助プログラムを使わず、ユニットが与える権限 CAP_SYS_TIME で"
           "時刻を合わせます。ユニットの AmbientCapabilities=CAP_SYS_TIME を確かめてください "
           "(systemctl cat adjust.service)";
}

RefusalText HelperStartRefused(int error, const CapabilityScope& scope, const std::string& path,
                               const std::string& user) {
    RefusalText text;
    // Every value other than EPERM gets the text for a missing right to run the file, so pass only
    // errors that are such a refusal.
    if (error == EPERM) {
        // The check of the file's mode came first and passed: whoever got
        // here may run the helper. It is the capability that is refused.
        text.reason =
            "補助プログラム " + std::string(settime::kFileName) +
            " の起動をカーネルが拒否しました: 権限 cap_sys_time がここでは効きません。" +
            (scope.clockCapabilityBounded
                 ? std::string("この環境（サンドボックスやセキュリティモジュール）が許していません")
                 : std::string(kNotBoundedWhy));
        text.advice = scope.dynamicUser
                          ? ServiceCapabilityAdvice(scope)
                          : std::string(
                                "このアカウントはすでに実行を許されています（グループに加える"
                                "必要はありません）。") +
                                kElsewhere;
        return text;
    }
    text.reason =
        "補助プログラム " + std::string(settime::kFileName) + " を実行する権限がありません";
    // The service comes first because ServiceCapabilityAdvice checks the bounding set itself.
    // Joining a group is advised only when it can help: EACCES for an ordinary user with the
    // capability in the bounding set reaches JoinGroupAdvice.
    if (scope.dynamicUser) {
        text.advice = ServiceCapabilityAdvice(scope);
    } else if (!scope.clockCapabilityBounded) {
        text.advice = std::string("グループに加わっても、ここでは時刻を合わせられません: ") +
                      kNotBoundedWhy + "。" + kElsewhere;
    } else {
        text.advice = JoinGroupAdvice(path, user);
    }
    return text;
}

}  // namespace adjust
