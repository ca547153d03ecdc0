// How an unattended run (-s) ends, as its exit status, so that a scheduler
// (a systemd timer, cron) and whoever reads its journal see a run that set
// nothing as failed. Manual use always ends with 0: its window showed the
// outcome to the user.
//
// The numbers are part of the program's interface (the manual page lists
// them): never renumber one. They stay clear of 1..7, which systemd shows
// with the names of LSB init scripts ("4/NOPERMISSION"), of 64..78 (BSD's
// sysexits, named too) and of 126 and up (the shell's and systemd's own).
#pragma once

#include <string_view>

namespace adjust {

// The clock was set, or was already within 2 s of the page.
inline constexpr int kExitClockSet = 0;
// No time could be read: no connection or reply, a reply without a usable
// time (or one that ends inside it, or runs across dropped bytes), the
// proxy's own reply (a login it asks for that could not be given, a failed
// forward), the dial-up link was down, or the run ended on an error before a
// time was read.
inline constexpr int kExitNoTime = 10;
// A time was read and the gap refused: a minute or more, or a reply that
// came too late or may have been cut short.
inline constexpr int kExitGapRefused = 11;
// A step was due and no way could set the clock.
inline constexpr int kExitNotSet = 12;

// The status of an unattended run after its log line `line`, given the status
// before it. A run starts at kExitNoTime; the lines that decide (the rules'
// lines, the step's outcome line) set the status, every other line keeps it.
int StatusAfterLine(int status, std::string_view line);

}  // namespace adjust
