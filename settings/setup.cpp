#include "settings/setup.h"

#include <cerrno>
#include <optional>
#include <string>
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

// The settings files' texts, each read once for all keys; nothing for a file
// that is missing, unreadable or not named.
struct SetupTexts {
    std::optional<std::string> system;
    std::optional<std::string> user;
};

// The text of the file at `path`; a line for `refused` when it is there but
// not read for a reason the user must be told.
std::optional<std::string> TextOf(const std::string& path, std::vector<std::string>& refused) {
    if (path.empty()) {
        return std::nullopt;
    }
    SettingFileRefusal refusal;
    std::optional<std::string> text = ReadSettingText(path, &refusal);
    switch (refusal.kind) {
        case SettingFileRefusal::Kind::kTooLarge:
            refused.push_back("設定ファイル " + path +
                              " は 64 KiB を超えるので読みませんでした（その値は使いません）");
            break;
        case SettingFileRefusal::Kind::kOpenFolder:
            refused.push_back("設定ファイル " + path +
                              " は、ほかのアカウントも変更できるフォルダー " + refusal.folder +
                              " の下にあるので読みませんでした（その値は使いません）");
            break;
        case SettingFileRefusal::Kind::kNone:
            break;
    }
    return text;
}

// The user's value, else the system's, else `defaultValue`.
std::string Read(const SetupTexts& files, std::string_view name, std::string_view defaultValue) {
    std::string value(defaultValue);
    for (const std::optional<std::string>* text : {&files.system, &files.user}) {
        std::string found;
        FindSetting(*text, kSetupSection, name, found, value);
        value = std::move(found);
    }
    return value;
}

std::string Read(const SetupTexts& files, std::string_view name) {
    return Read(files, name, Key(name).defaultValue);
}

}  // namespace

int SamplesOf(std::string_view text, int sourceDefault, std::string& note) {
    note.clear();
    std::string_view digits = text;
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
        digits.remove_suffix(1);
    }
    if (digits.empty()) {
        return sourceDefault;
    }
    // One digit: anything longer is out of range or no number at all.
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '0' + kMaxSamples) {
        return digits[0] - '0';
    }
    note = "samples の値 '" + std::string(text) + "' は使えないので既定の " +
           std::to_string(sourceDefault) + " を使います (1～" + std::to_string(kMaxSamples) + ")";
    return sourceDefault;
}

SetupValues ReadSetup(const SetupFiles& files, std::string_view defaultUrl) {
    SetupValues setup;
    SetupTexts texts;
    texts.system = TextOf(files.system, setup.refused);
    texts.user = TextOf(files.user, setup.refused);
    setup.dialup = EqualsIgnoringAsciiCase(Read(texts, "type"), kTypeDialup);
    setup.proxy = EqualsIgnoringAsciiCase(Read(texts, "proxy"), kProxyOn);
    setup.host = Read(texts, "host");
    setup.port = Read(texts, "port");
    setup.adjust = Read(texts, "adjust");
    setup.url = Read(texts, "url", defaultUrl);
    setup.keyword = Read(texts, "keyword");
    setup.dateSource = EqualsIgnoringAsciiCase(Read(texts, "source"), kSourceDate);
    setup.proxyUser = Read(texts, "proxyuser");
    std::string note;
    setup.samples =
        SamplesOf(Read(texts, "samples"), setup.dateSource ? kDateSamples : kPageSamples, note);
    if (!note.empty()) {
        setup.notes.push_back(std::move(note));
    }
    for (const std::string_view name : {"url2", "url3", "url4", "url5"}) {
        std::string url = Read(texts, name);
        if (!url.empty()) {
            setup.moreUrls.push_back(std::move(url));
        }
    }
    return setup;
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
        // Cleared so that a failure that sets no errno is reported as 0, not as a leftover of an
        // earlier call.
        errno = 0;
        // Only the first failure sets `error`; the loop goes on, so one refused value does not
        // keep the later keys from being written.
        if (WriteSetting(files.user, kSetupSection, Key(name).name, value) != 0 && !failed) {
            failed = true;
            error = errno;
        }
    }
    return failed ? -1 : 0;
}

}  // namespace adjust
