#include "settings/setup.h"

#include <cerrno>
#include <utility>

#include "platform/ascii.h"
#include "settings/settings.h"

namespace adjust {

namespace {

const SetupKey& Key(std::string_view name) {
    for (const SetupKey& key : kSetupKeys) {
        if (key.name == name) {
            return key;
        }
    }
    return kSetupKeys.front();  // unreachable: every name asked for is in the table
}

// The user's value, else the system's, else `defaultValue`.
std::string Read(const SetupFiles& files, std::string_view name, std::string_view defaultValue) {
    std::string value(defaultValue);
    for (const std::string* path : {&files.system, &files.user}) {
        if (!path->empty()) {
            std::string found;
            ReadSetting(*path, kSetupSection, name, found, value);
            value = std::move(found);
        }
    }
    return value;
}

std::string Read(const SetupFiles& files, std::string_view name) {
    return Read(files, name, Key(name).defaultValue);
}

}  // namespace

SetupValues ReadSetup(const SetupFiles& files, std::string_view defaultUrl) {
    SetupValues setup;
    setup.dialup = EqualsIgnoringAsciiCase(Read(files, "type"), kTypeDialup);
    setup.proxy = EqualsIgnoringAsciiCase(Read(files, "proxy"), kProxyOn);
    setup.host = Read(files, "host");
    setup.port = Read(files, "port");
    setup.adjust = Read(files, "adjust");
    setup.url = Read(files, "url", defaultUrl);
    setup.keyword = Read(files, "keyword");
    setup.dateSource = EqualsIgnoringAsciiCase(Read(files, "source"), kSourceDate);
    return setup;
}

std::vector<std::string> SetupRefusalLines(const SetupFiles& files) {
    std::vector<std::string> lines;
    for (const std::string* path : {&files.system, &files.user}) {
        if (path->empty()) {
            continue;
        }
        const SettingFileRefusal refusal = RefusalOfSettingFile(*path);
        switch (refusal.kind) {
            case SettingFileRefusal::Kind::kTooLarge:
                lines.push_back("設定ファイル " + *path +
                                " は 64 KiB を超えるので読みませんでした（その値は使いません）");
                break;
            case SettingFileRefusal::Kind::kOpenFolder:
                lines.push_back("設定ファイル " + *path +
                                " は、ほかのアカウントも変更できるフォルダー " + refusal.folder +
                                " の下にあるので読みませんでした（その値は使いません）");
                break;
            case SettingFileRefusal::Kind::kNone:
                break;
        }
    }
    return lines;
}

int SaveSetup(const SetupFiles& files, const SetupValues& setup, int& error) {
    error = files.user.empty() ? ENOENT : MakeSetupFolders(files);
    if (error != 0) {
        return -1;
    }
    const std::pair<std::string_view, std::string_view> values[] = {
        {"type", setup.dialup ? kTypeDialup : kTypeAlwaysOn},
        {"proxy", setup.proxy ? kProxyOn : kProxyOff},
        {"host", setup.host},
        {"port", setup.port},
        {"adjust", setup.adjust},
    };
    bool failed = false;
    for (const auto& [name, value] : values) {
        errno = 0;
        if (WriteSetting(files.user, kSetupSection, Key(name).name, value) != 0 && !failed) {
            failed = true;
            error = errno;
        }
    }
    return failed ? -1 : 0;
}

}  // namespace adjust
