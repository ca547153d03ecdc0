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

std::string Read(const std::string& path, std::string_view name, std::string_view defaultValue) {
    std::string value;
    ReadSetting(path, kSetupSection, name, value, defaultValue);
    return value;
}

std::string Read(const std::string& path, std::string_view name) {
    return Read(path, name, Key(name).defaultValue);
}

}  // namespace

SetupValues ReadSetup(const std::string& path, std::string_view defaultUrl) {
    SetupValues setup;
    setup.dialup = EqualsIgnoringAsciiCase(Read(path, "type"), kTypeDialup);
    setup.proxy = EqualsIgnoringAsciiCase(Read(path, "proxy"), kProxyOn);
    setup.host = Read(path, "host");
    setup.port = Read(path, "port");
    setup.adjust = Read(path, "adjust");
    setup.url = Read(path, "url", defaultUrl);
    setup.keyword = Read(path, "keyword");
    setup.dateSource = EqualsIgnoringAsciiCase(Read(path, "source"), kSourceDate);
    return setup;
}

int SaveSetup(const std::string& path, const SetupValues& setup, int& error) {
    const std::pair<std::string_view, std::string_view> values[] = {
        {"type", setup.dialup ? kTypeDialup : kTypeAlwaysOn},
        {"proxy", setup.proxy ? kProxyOn : kProxyOff},
        {"host", setup.host},
        {"port", setup.port},
        {"adjust", setup.adjust},
    };
    error = 0;
    bool failed = false;
    for (const auto& [name, value] : values) {
        errno = 0;
        if (WriteSetting(path, kSetupSection, Key(name).name, value) != 0 && !failed) {
            failed = true;
            error = errno;
        }
    }
    return failed ? -1 : 0;
}

}  // namespace adjust
