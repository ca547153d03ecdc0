/*
 * Works out which files hold the settings and makes the folders the user's file needs.
 * UserSetupFiles only computes paths from the values it is given; UserSetupFilesOfThisUser feeds
 * it from the environment, and MakeSetupFolders later creates what `folders` lists.
 */
#include "settings/setupfiles.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "settings/settings.h"

namespace adjust {

namespace {

// An absolute folder without the slashes at its end ("/" stays "/"); empty
// for a value that is unset, empty or relative.
std::string AbsoluteFolder(const char* value) {
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    std::string folder(value);
    // Stops at one character, so "///" becomes "/" while "/home/u//" becomes "/home/u".
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

std::string Below(const std::string& folder, std::string_view name) {
    // For the root the prefix is empty, which gives "/adjust" instead of "//adjust".
    std::string path = folder == "/" ? std::string() : folder;
    path += '/';
    path += name;
    return path;
}

}  // namespace

SetupFiles SetupFilesBesideProgram(std::string_view programPath) {
    return {.user = MakeSettingPath(programPath), .system = {}, .folders = {}};
}

SetupFiles UserSetupFiles(const char* configHome, const char* home, std::string systemFile) {
    SetupFiles files{.user = {}, .system = std::move(systemFile), .folders = {}};
    std::string config = AbsoluteFolder(configHome);
    if (config.empty()) {
        const std::string homeFolder = AbsoluteFolder(home);
        if (homeFolder.empty()) {
            return files;
        }
        config = Below(homeFolder, ".config");
    }
    const std::string folder = Below(config, "adjust");
    files.user = Below(folder, "adjust.dat");
    // Parent before child, because mkdir makes one level at a time.
    files.folders = {config, folder};
    return files;
}

SetupFiles UserSetupFilesOfThisUser(std::string systemFile) {
    const char* home = std::getenv("HOME");
    // Lives outside the `if` because `home` may point into it until the last call.
    std::string fromDatabase;
    if (AbsoluteFolder(home).empty()) {
        // Looked up only when HOME says nothing usable, as a login would set it.
        if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr) {
            fromDatabase = entry->pw_dir != nullptr ? entry->pw_dir : "";
        }
        home = fromDatabase.c_str();
    }
    return UserSetupFiles(std::getenv("XDG_CONFIG_HOME"), home, std::move(systemFile));
}

int MakeSetupFolders(const SetupFiles& files) {
    for (const std::string& folder : files.folders) {
        if (::mkdir(folder.c_str(), 0700) == 0) {
            continue;
        }
        if (errno != EEXIST) {
            return errno;
        }
        // EEXIST also comes for a plain file or a link. stat follows links, so a link to a folder
        // passes, and whatever is no folder ends in ENOTDIR.
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) {
            return errno;
        }
        if (!S_ISDIR(st.st_mode)) {
            return ENOTDIR;
        }
    }
    return 0;
}

}  // namespace adjust
