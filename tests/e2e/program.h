// The harness's run of the program as a user runs it: in a fresh folder,
// as an unprivileged user without CAP_SYS_TIME, with its clock setters caught
// by the preloaded shim.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child.h"
#include "sandbox.h"

namespace e2e {

// One call of a clock setter that the shim caught.
struct ClockCall {
    std::string name;
    long long clock = -1;
    bool hasTarget = false;
    long long sec = 0;
    long long nsec = 0;
    long long delta = 0;
    long long nowNsec = 0;
    // A relative change (clock_adjtime, adjtimex): its whole offset in
    // microseconds and the modes it asked for.
    std::optional<long long> offsetUs;
    long long modes = 0;
};

// Why the program must not be run, or the empty text: the runner could hold
// CAP_SYS_TIME, or the shim does not catch the clock setters of a program run
// the way the program is run. Checked once per test process.
const std::string& ShimProblem();

// The TLS module built for the program.
std::filesystem::path BuiltTlsModule();

// The program `adjust`, copied into its own sandbox with `settings` as its
// adjust.dat (no file when empty) and its TLS module beside it, as in a
// build tree, started with `args`. With `clockSetSucceeds` the shim reports
// success to the program, otherwise EPERM as for an unprivileged user.
class ProgramRun {
public:
    // `env` entries (NAME=value) replace the program's variables of the same
    // name, such as TZ; an entry NAME alone leaves that variable unset.
    // `tlsModule`: the file copied beside the program as its TLS module, or
    // none.
    ProgramRun(const std::vector<std::string>& args, const std::string& settings,
               bool clockSetSucceeds = false, const std::vector<std::string>& env = {},
               const std::optional<std::filesystem::path>& tlsModule = BuiltTlsModule());

    Child& Process() { return *child_; }
    const Sandbox& Folder() const { return sandbox_; }

    std::vector<ClockCall> ClockCalls() const;
    // When the first output line equal to `text` (or starting with it, with
    // `prefix`) was written.
    std::optional<TimePoint> LineTime(std::string_view text, bool prefix = false);
    bool HasLine(std::string_view text, bool prefix = false) {
        return LineTime(text, prefix).has_value();
    }
    std::vector<std::string> Texts();
    // Output, errors and caught clock calls, for failure messages.
    std::string Transcript();

private:
    Sandbox sandbox_;
    std::unique_ptr<Child> child_;
};

// Settings file text: the section header and the given key=value lines, with
// CR LF line ends.
std::string SettingsText(const std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace e2e
