// The tool's own settings: the keys of section [setup], their defaults and
// how their values are spelled, in one table. FormCreate reads every key at
// start; SaveSetupClick writes the saved ones, in the table's order, and
// leaves every other line of the file alone.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "settings/setupfiles.h"

namespace adjust {

inline constexpr std::string_view kSetupSection = "setup";

struct SetupKey {
    std::string_view name;
    std::string_view defaultValue;
    bool saved;  // written by the save button; the others are edited by hand
};

// url's default is the fetch's (DefaultTimeUrl); the caller passes it.
inline constexpr std::array<SetupKey, 14> kSetupKeys{{
    {"type", "dialup", true},  // "dialup" (any case), anything else always-on
    {"proxy", "off", true},    // "on" (any case) connects through the proxy
    {"host", "", true},        // the proxy's host
    {"port", "8080", true},    // the proxy's port, as text
    {"adjust", "0", true},     // the correction in seconds, as text
    {"url", "", false},
    {"keyword", "Date.parse", false},
    {"source", "page", false},  // "date" (any case) reads the Date header
    {"proxyuser", "", false},   // the user name of a proxy's Basic login
    // Readings per server in one run, 1..kMaxSamples; empty: the source's
    // default (kPageSamples, kDateSamples).
    {"samples", "", false},
    // Further servers, read like url with the same source, keyword, proxy
    // and login; empty: none.
    {"url2", "", false},
    {"url3", "", false},
    {"url4", "", false},
    {"url5", "", false},
}};

inline constexpr int kMaxSamples = 8;
// One reading of the time page is today's fetch, exactly. Eight readings
// halve a second seven times: the offset to within 4 ms on a quick path.
inline constexpr int kPageSamples = 1;
inline constexpr int kDateSamples = 8;

// The spellings the save writes, and the ones a read recognises.
inline constexpr std::string_view kTypeDialup = "dialup";
inline constexpr std::string_view kTypeAlwaysOn = "lan";
inline constexpr std::string_view kProxyOn = "on";
inline constexpr std::string_view kProxyOff = "off";
inline constexpr std::string_view kSourceDate = "date";

// The settings as the window holds them.
struct SetupValues {
    bool dialup = true;
    bool proxy = false;
    std::string host;
    std::string port;
    std::string adjust;
    std::string url;
    std::string keyword;
    bool dateSource = false;
    std::string proxyUser;
    // A line for the run log for each file that is there but was not read,
    // saying why (settings.h, RefusalOfSettingFile): the window then shows
    // what the other file and the defaults say, and the user must not take
    // those for the file's.
    std::vector<std::string> refused;
    int samples = kPageSamples;         // 1..kMaxSamples
    std::vector<std::string> moreUrls;  // url2..url5 that are set, in order
    // One line each for a value that could not be used and was replaced by
    // its default, for the log.
    std::vector<std::string> notes;
};

// The readings per server that the `samples` text asks for: its value when
// it is a whole number 1..kMaxSamples (blanks around it allowed), else
// `sourceDefault`, with `note` then saying so (empty when the text is
// empty or usable).
int SamplesOf(std::string_view text, int sourceDefault, std::string& note);

// Reads every key of the table from the settings `files`: from the user's
// file, else from the system's, else its default; `defaultUrl` is url's.
SetupValues ReadSetup(const SetupFiles& files, std::string_view defaultUrl);

// Writes the saved keys of `setup` to the user's file of `files`, after
// making its missing folders. Every key is written even after a failure.
// Returns 0, or -1 with `error` the errno of the first failure (0 when it
// set none); nothing is written when a folder could not be made or there is
// no user's file (ENOENT).
int SaveSetup(const SetupFiles& files, const SetupValues& setup, int& error);

}  // namespace adjust
