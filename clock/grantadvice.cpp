#include "clock/grantadvice.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "clock/helperway.h"

namespace adjust {

HelperOwner OwnerOfHelper(const std::string& path) {
    const uid_t user = getuid();
    struct stat info {};
    bool known = stat(path.c_str(), &info) == 0;
    if (!known) {
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        known = stat(folder.c_str(), &info) == 0;
    }
    return known && user != 0 && info.st_uid == user ? HelperOwner::User : HelperOwner::System;
}

std::string CurrentUserName() {
    const uid_t user = getuid();
    std::array<char, 4096> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return found->pw_name;
    }
    return std::to_string(user);
}

std::vector<std::string> GrantCommands(HelperOwner owner, const std::string& path,
                                       const std::string& user) {
    const std::string file = ShellWord(path);
    const std::string setcap = "setcap cap_sys_time+ep " + file;
    if (owner == HelperOwner::User) {
        return {"chmod 0700 " + file, setcap};
    }
    const std::string group = kSettimeGroup;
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
        all += (all.empty() ? "" : " && ") + command;
    }
    // The group takes effect at the user's next login.
    return "root で " + all + " を実行し、ログインし直してください";
}

std::string JoinGroupAdvice(const std::string& path, const std::string& user) {
    std::string group = kSettimeGroup;
    struct stat info {};
    std::array<char, 4096> buffer{};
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

}  // namespace adjust
