// Where the tool's settings live. Two layouts, chosen when the program is
// built:
//
// - Beside the program (the default build, `make run`, an install under a
//   prefix of one's own): one file, the program's path with ".dat"
//   (MakeSettingPath), read at start and written by the save.
// - A system-wide install (ADJUST_SYSTEM_INSTALL, as the Debian package
//   builds it), where nobody but root may write beside the program: the
//   user's own file $XDG_CONFIG_HOME/adjust/adjust.dat
//   (~/.config/adjust/adjust.dat when that is unset) over the
//   administrator's file (/etc/adjust/adjust.dat). Each key is read from the
//   user's file, from the administrator's for a key the user's file lacks,
//   and else takes its built-in default; the save writes the user's file
//   only, making its missing folders first (mode 0700).
//
// Both files have the format of settings.h and are read and written with its
// routines, so the locking and link rules are the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace adjust {

struct SetupFiles {
    std::string user;    // read first and written by the save; empty: there is none
    std::string system;  // read for each key `user` lacks; empty: there is none
    // Made (mode 0700) when missing, in this order, before a save.
    std::vector<std::string> folders;
};

// The one file beside the program file at `programPath`.
SetupFiles SetupFilesBesideProgram(std::string_view programPath);

// The user's file over `systemFile`, from the values of XDG_CONFIG_HOME and
// HOME (nullptr when unset). As the XDG base directory rules say, an empty or
// relative XDG_CONFIG_HOME counts as unset and HOME/.config is used; with no
// absolute HOME either there is no user file (the save then fails with
// ENOENT). The folders to make are the configuration folder and its
// "adjust", never HOME itself.
SetupFiles UserSetupFiles(const char* configHome, const char* home, std::string systemFile);

// UserSetupFiles with this process's XDG_CONFIG_HOME and HOME; without an
// absolute HOME, the home folder of the user database's entry for this user.
SetupFiles UserSetupFilesOfThisUser(std::string systemFile);

// Makes the missing folders of `files` (mode 0700; one that exists is left as
// it is). Returns 0, or the errno of the first that could not be made.
int MakeSetupFolders(const SetupFiles& files);

}  // namespace adjust
