// The unattended run, without widgets: the `-s` rule that starts it and the
// timer's tick that counts down, starts the fetch and, ten ticks later, ends
// the run. TForm1::Timer1Timer carries out what each tick asks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/timerequest.h"

namespace adjust {

// `arguments` is the command line as started, the program itself first.
// Exactly one argument whose first two characters are "-s" in any case puts
// the run into countdown (AutoState 1); the number of seconds is read from its
// third character as a decimal scan does (digits up to the first non-digit, a
// number too large for 32 bits keeping its low 32 bits); no digit there, or a
// negative result, counts as 0. Anything else leaves `mode` unchanged.
void ParseAutoOption(const std::vector<std::string>& arguments, RunMode& mode);

// The start button's caption, and the line of an unattended start.
inline constexpr const char* kStartCaption = "スタート";
inline constexpr const char* kAutoRunLine = "自動実行します";
// Seconds from the unattended fetch's start to the end of the run.
inline constexpr int kWatchdogSeconds = 10;

// What one tick of the timer asks of the window.
struct AutoTick {
    std::optional<std::string> caption;  // a new caption for the start button
    bool start = false;                  // run StartClick
    bool finish = false;                 // stop the timer, end the connection, close
};

// One tick (once a second) of the unattended run. In countdown (AutoState 1)
// AutoCount falls by one and the button shows the seconds left, then
// "スタート" at 0; at 0 or below the fetch starts and the watchdog
// (AutoState 2) counts kWatchdogSeconds, after which the run finishes. Manual
// use (AutoState 0) asks nothing.
AutoTick TickAutoMode(RunMode& mode);

// "スタート (残り N 秒)".
std::string CountdownCaption(int secondsLeft);

// An unattended run writes to standard error, besides the error box's texts,
// one line for each end without a step that its log does not explain or that
// the user must act on (no reply, no answer within the watchdog's time, the
// proxy's own reply), so a scheduler's journal says why nothing was set. `keyword` is the marker
// text the page was searched for. Bytes of the reply or the settings that are not printable text
// are written as \xNN, so the line stays one line of text.
std::string NoStepLine(const NoStepReason& reason, std::string_view keyword);

// Whether the command line asks for an unattended run (ParseAutoOption's rule).
bool IsUnattended(const std::vector<std::string>& arguments);

// Whether the environment names neither a platform (QT_QPA_PLATFORM) nor a
// display (DISPLAY, WAYLAND_DISPLAY), as under cron, a timer or an ssh login
// without forwarding. Each argument is the variable's value, or null when it
// is not set; an empty value counts as not set.
bool NamesNoDisplay(const char* qpaPlatform, const char* display, const char* waylandDisplay);

// Manual use where NamesNoDisplay holds has nowhere to show its window: the
// program writes this one line to standard error and ends with
// kNoDisplayStatus instead of letting Qt abort.
inline constexpr const char* kNoDisplayLine =
    "ウィンドウを開くにはディスプレイ (DISPLAY か WAYLAND_DISPLAY) が必要です。"
    "ディスプレイなしで時刻を合わせるには adjust -s[N] で自動実行してください";
inline constexpr int kNoDisplayStatus = 69;

// The platform an unattended run takes when its environment names neither a
// platform (QT_QPA_PLATFORM) nor a display (DISPLAY, WAYLAND_DISPLAY), as
// under cron or a timer: "offscreen", which needs none. Otherwise nothing:
// Qt chooses as usual. Each argument is the variable's value, or null when
// it is not set; an empty value counts as not set.
std::optional<std::string> UnattendedPlatform(const char* qpaPlatform, const char* display,
                                              const char* waylandDisplay);

// Whether a Qt message is the platform's chatter that an unattended run keeps
// out of its journal: messages of the qt.qpa categories and the offscreen
// platform's "This plugin does not support ..." warnings, and the note that
// XDG_RUNTIME_DIR is not set (cron). Critical and fatal messages never are.
bool IsPlatformChatter(bool criticalOrFatal, std::string_view category, std::string_view message);

}  // namespace adjust
