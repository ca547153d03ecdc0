// The command line of the unattended run.
#pragma once

#include <string>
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

}  // namespace adjust
