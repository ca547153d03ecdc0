// What a save left behind, for the settings tests: the names in its folder
// and a value read back from the file.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "settings/settings.h"

namespace adjust::test {

inline std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The value of `key` in the setup section of the file at `path`, or
// "<default>" when it has none.
inline std::string Value(const std::string& path, const char* key) {
    std::string out;
    ReadSetting(path, "setup", key, out, "<default>");
    return out;
}

}  // namespace adjust::test
