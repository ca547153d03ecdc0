// The helper program adjust-settime and the way the window starts it. The real
// helper only ever runs without CAP_SYS_TIME (as uid 65534 with no
// capabilities when the tests run as root) and with the clock shim preloaded,
// which records the time it is asked to set and never sets it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "clock/clockway.h"
#include "clock/grantadvice.h"
#include "clock/helperway.h"
#include "clock/settime.h"
#include "support/capabilities.h"
#include "support/seccomp.h"

// Tests run from the inside out: first the step parser alone, then the symbols named in the helper
// binary, then the runner and the path lookup with small shell scripts in the helper's place. The
// last group runs the real binary through a generated wrapper script, which drops privileges,
// preloads the shim and passes the arguments on. The shim's log links the two sides: a test clears
// it, starts the wrapper, then parses the log to see which clock calls were made. Each test builds
// its files in its own temporary folder, so no test depends on another's leftovers.
extern char** environ;

namespace adjust {
namespace {

namespace fs = std::filesystem;

// Must stay equal to the ids given to setpriv in Wrapper: SetUp hands the log folder to this id,
// and a helper running under another one could not create its log there.
constexpr uid_t kNobody = 65534;

// The rule is checked where it is compiled, too.
static_assert([] {
    long long offset = 0;
    return settime::ParseOffsetMs("-59500", offset) && offset == -59500;
}());
static_assert([] {
    long long offset = 0;
    return !settime::ParseOffsetMs("59501", offset) && offset == 0;
}());

TEST(SetTimeRule, AcceptsOnlyAnOffsetOfTwoAndAHalfToFiftyNineAndAHalfSecondsInMilliseconds) {
    struct Case {
        std::string text;
        std::optional<long long> offset;
    };
    const Case cases[] = {
        {"2500", 2500},
        {"59500", 59500},
        {"-2500", -2500},
        {"-59500", -59500},
        {"+30000", 30000},
        {"07000", 7000},
        {"0000000000000000000000000045250", 45250},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"0", std::nullopt},
        {"-0", std::nullopt},
        {"3", std::nullopt},  // seconds, as the helper once took them
        {"59", std::nullopt},
        {"2499", std::nullopt},
        {"-2499", std::nullopt},
        {"59501", std::nullopt},
        {"-59501", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {" 5000", std::nullopt},
        {"5000 ", std::nullopt},
        {"5000\n", std::nullopt},
        {std::string("5000\0", 5), std::nullopt},
        {"+-5000", std::nullopt},
        {"--5000", std::nullopt},
        {"0x1000", std::nullopt},
        {"$1000", std::nullopt},
        {"5e3", std::nullopt},
        {"5000.0", std::nullopt},
        {"５０００", std::nullopt},  // full-width digits
    };
    for (const Case& c : cases) {
        long long offset = 1234;
        const bool ok = settime::ParseOffsetMs(c.text, offset);
        EXPECT_EQ(ok, c.offset.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(offset, c.offset.value_or(1234)) << '"' << c.text << '"';
    }
}

// Who may run a helper that holds its capability. The caller only shows in
// whether the process holds the right: a file capability the kernel honours
// gives it to every caller, root holds it anyway, and a caller whose bounding
// set lacks it does not hold it.
TEST(SetTimeSelfCheck, RefusesOnlyAFileCapabilityThatOthersMayRun) {
    struct Row {
        const char* what;
        settime::SelfFacts facts;  // mode, extended ACL, file capability, held
        bool refuse;
    };
    const Row rows[] = {
        {"root:GROUP 0750 with its capability", {0750, false, true, true}, false},
        {"a user's own 0700 with its capability", {0700, false, true, true}, false},
        {"0755 with its capability (a hand-made setcap)", {0755, false, true, true}, true},
        {"0711: others may run what they cannot read", {0711, false, true, true}, true},
        {"0701", {0701, false, true, true}, true},
        {"0754: others may read but not run it", {0754, false, true, true}, false},
        {"setuid 04755 with its capability", {04755, false, true, true}, true},
        {"0750 whose ACL names further users", {0750, true, true, true}, true},
        {"0755 without a file capability, run by root", {0755, false, false, true}, false},
        {"0755 without any capability: it can set nothing", {0755, false, false, false}, false},
        {"0755 capability not honoured (bounding set, nosuid)", {0755, false, true, false}, false},
        {"0750 ACL, no capability held", {0750, true, true, false}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(settime::MustRefuse(row.facts), row.refuse) << row.what;
    }
}

// Beyond who may run the file: a set-id file of root's gives every right with
// no file attribute at all, a second name keeps a capability that was
// "revoked" by removing the first, and a file that cannot be examined cannot
// show that it is closed. Each refusal has its own line.
TEST(SetTimeSelfCheck, RefusesSetIdRootFilesSecondNamesAndWhatItCannotExamine) {
    using R = settime::Refusal;
    const auto facts = [](unsigned mode, bool fileCap, bool held, unsigned owner,
                          unsigned long long links, bool unknown) {
        settime::SelfFacts f;
        f.mode = mode;
        f.fileGrantsCap = fileCap;
        f.holdsCap = held;
        f.owner = owner;
        f.links = links;
        f.unknown = unknown;
        return f;
    };
    struct Row {
        const char* what;
        settime::SelfFacts facts;
        R refusal;
    };
    const Row rows[] = {
        {"setuid root 04755, no file capability", facts(04755, false, true, 0, 1, false),
         R::kSetId},
        {"setuid root 04750: its group gets every right", facts(04750, false, true, 0, 1, false),
         R::kSetId},
        {"setgid 02755 of root's", facts(02755, false, true, 0, 1, false), R::kSetId},
        {"setuid root on a nosuid mount: no right held", facts(04755, false, false, 0, 1, false),
         R::kNone},
        {"setuid to another user, no capability held", facts(04755, false, false, 1000, 1, false),
         R::kNone},
        {"root:GROUP 0750 with its capability and a second name",
         facts(0750, true, true, 0, 2, false), R::kLinked},
        {"root:GROUP 0750 with its capability, one name", facts(0750, true, true, 0, 1, false),
         R::kNone},
        {"0755 with a capability and a second name: open first",
         facts(0755, true, true, 0, 2, false), R::kOpenToOthers},
        {"two names, no file capability, run by root", facts(0755, false, true, 0, 2, false),
         R::kNone},
        // A user's own helper (the per-user recipe) is that user's alone.
        {"a user's 0700 with its capability", facts(0700, true, true, 1000, 1, false), R::kNone},
        {"a user's 0750: the user's group would set the clock",
         facts(0750, true, true, 1000, 1, false), R::kNotOwnerOnly},
        {"a user's 0710", facts(0710, true, true, 1000, 1, false), R::kNotOwnerOnly},
        {"a user's 0740: the group may read it only", facts(0740, true, true, 1000, 1, false),
         R::kNone},
        {"a user's 0750, capability not honoured", facts(0750, true, false, 1000, 1, false),
         R::kNone},
        {"two names, capability not honoured", facts(0750, true, false, 0, 2, false), R::kNone},
        {"attributes unreadable, right held", facts(0750, false, true, 0, 1, true), R::kUnknown},
        {"attributes unreadable, no right held", facts(0750, false, false, 0, 1, true), R::kNone},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(static_cast<int>(settime::RefusalFor(row.facts)), static_cast<int>(row.refusal))
            << row.what;
        EXPECT_EQ(settime::MustRefuse(row.facts), row.refusal != R::kNone) << row.what;
    }
}

TEST(SetTimeOffset, SplitsIntoSecondsAndMicrosecondsAsTheKernelTakesThem) {
    struct Row {
        long long micros, sec, usec;
    };
    const Row rows[] = {
        {3'000'000, 3, 0},         {2'500'001, 2, 500'001},
        {-2'250'000, -3, 750'000}, {-2'500'000, -3, 500'000},
        {59'500'000, 59, 500'000}, {-59'500'000, -60, 500'000},
        {-1, -1, 999'999},         {0, 0, 0},
    };
    for (const Row& row : rows) {
        const settime::Offset offset = settime::SplitOffset(row.micros);
        EXPECT_EQ(offset.sec, row.sec) << row.micros;
        EXPECT_EQ(offset.usec, row.usec) << row.micros;
        EXPECT_EQ(offset.sec * 1'000'000 + offset.usec, row.micros);
    }
}

TEST(SetTimeOffset, TheHelpersArgumentIsTheOffsetInMillisecondsRoundedToTheNearest) {
    const std::pair<long long, long long> rows[] = {
        {2'500'000, 2500},   {2'500'499, 2500},   {2'500'500, 2501},     {-2'500'500, -2501},
        {-2'500'499, -2500}, {59'500'000, 59500}, {-59'500'000, -59500}, {30'000'400, 30000},
    };
    for (const auto& [micros, ms] : rows) {
        EXPECT_EQ(HelperOffsetMs(micros), ms) << micros;
        long long parsed = 0;
        EXPECT_TRUE(settime::ParseOffsetMs(std::to_string(ms), parsed)) << ms;
    }
}

// A sanitizer runtime reads its options from the environment and adds its
// own imports, so in a sanitized build the scan would say nothing about the
// helper's own code: the test exists only in plain builds, where every run
// must pass it.
#if defined(__SANITIZE_ADDRESS__)
#define ADJUST_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADJUST_SANITIZED_BUILD 1
#endif
#endif

#ifndef ADJUST_SANITIZED_BUILD
TEST(SetTimeHelper, ImportsNothingThatReadsTheEnvironmentOrAFile) {
    std::ifstream file(ADJUST_SETTIME, std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream bytes;
    bytes << file.rdbuf();
    const std::string image = bytes.str();
    ASSERT_NE(image.find(std::string("\0clock_adjtime\0", 15)), std::string::npos)
        << "the symbol scan must see the helper's imports";
    for (const char* name : {"getenv", "secure_getenv", "setlocale", "newlocale", "fopen", "open",
                             "open64", "openat", "getopt", "getopt_long"}) {
        const std::string symbol = std::string(1, '\0') + name + std::string(1, '\0');
        EXPECT_EQ(image.find(symbol), std::string::npos) << name;
    }
}
#endif

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteScript(const fs::path& path, const std::string& body) {
    {
        // The inner block closes the stream before the file is used. That flushes the body, and
        // Linux refuses with ETXTBSY to execute a file that is still open for writing.
        std::ofstream out(path, std::ios::binary);
        out << "#!/bin/sh\n" << body << "\n";
    }
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// A folder every user can enter and read, removed at the end.
class Sandbox {
public:
    Sandbox() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/adjust-settime-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = made;
        // mkdtemp creates the folder with mode 0700. Without the wider mode, the helper running as
        // uid 65534 could not reach its own binary or the shim.
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~Sandbox() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing, which matters in a destructor:
        // an exception leaving it would end the whole test program.
        fs::remove_all(dir_, ignored);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    const fs::path& Dir() const { return dir_; }

private:
    fs::path dir_;
};

TEST(RunSetTimeHelper, StartsTheFileWithTheStepAndReadsHowItEnded) {
    Sandbox box;
    const fs::path seen = box.Dir() / "seen";
    struct Row {
        const char* name;
        std::string script;
        long long step;
        bool exited;
        int status;
    };
    // The meaning of status depends on exited: an exit code when it is true, the signal number
    // when it is false. The fourth script writes its argument count and first argument, so step
    // -42 must leave "1:-42" in the file read after the loop.
    const Row rows[] = {
        {"exit 0", "exit 0", 3, true, 0},
        {"exit 4", "exit 4", 3, true, 4},
        {"exit 5", "exit 5", 3, true, 5},
        {"one argument, as given", "printf '%s:%s' \"$#\" \"$1\" >'" + seen.string() + "'", -42,
         true, 0},
        {"killed", "kill -TERM $$", 3, false, SIGTERM},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path helper = box.Dir() / "standin";
        fs::remove(helper);
        WriteScript(helper, row.script);
        const HelperRun run = RunSetTimeHelper(helper.string(), row.step, 5000);
        EXPECT_EQ(run.startError, 0);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exited, row.exited);
        EXPECT_EQ(run.status, row.status);
    }
    EXPECT_EQ(ReadFile(seen), "1:-42");

    EXPECT_EQ(RunSetTimeHelper((box.Dir() / "none").string(), 3, 5000).startError, ENOENT);
    EXPECT_EQ(RunSetTimeHelper("", 3, 5000).startError, ENOENT) << "no helper path";
    const fs::path plain = box.Dir() / "plain";
    WriteScript(plain, "exit 0");
    // This replaces the mode WriteScript set, leaving 0600. The file exists but cannot be
    // executed, which separates EACCES from the ENOENT cases above.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    // Not even root may run a file without any execute bit.
    EXPECT_EQ(RunSetTimeHelper(plain.string(), 3, 5000).startError, EACCES);
}

// A helper that another account could have planted or changed is never
// started: the file, or a folder above it, writable by others (a sticky
// folder excepted). The one started is the file that was checked: it sees
// itself as descriptor 3, named /proc/self/fd/3.
TEST(RunSetTimeHelper, StartsOnlyAFileNoOtherAccountMayChange) {
    struct Row {
        const char* what;
        fs::perms folderMode;
        fs::perms fileExtra;
        bool started;
    };
    const fs::perms entered = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
    const Row rows[] = {
        {"closed", entered, fs::perms::none, true},
        {"in a sticky folder anyone may write to", fs::perms::all | fs::perms::sticky_bit,
         fs::perms::none, true},
        {"in a folder anyone may write to", fs::perms::all, fs::perms::none, false},
        {"a file its group may write to", entered, fs::perms::group_write, false},
        {"a file anyone may write to", entered, fs::perms::others_write, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Sandbox box;
        const fs::path folder = box.Dir() / "bin";
        fs::create_directory(folder);
        const fs::path seen = box.Dir() / "seen";
        const fs::path helper = folder / "adjust-settime";
        WriteScript(helper, "printf '%s' \"$0\" >'" + seen.string() + "'");
        fs::permissions(helper, row.fileExtra, fs::perm_options::add);
        fs::permissions(folder, row.folderMode);
        const HelperRun run = RunSetTimeHelper(helper.string(), 3, 5000);
        if (row.started) {
            EXPECT_EQ(run.startError, 0);
            EXPECT_TRUE(run.openToOthers.empty()) << run.openToOthers;
            EXPECT_EQ(ReadFile(seen), "/proc/self/fd/3");
        } else {
            EXPECT_EQ(run.openToOthers,
                      (row.fileExtra == fs::perms::none ? folder : helper).string());
            EXPECT_FALSE(fs::exists(seen)) << "it ran";
        }
    }
}

TEST(RunSetTimeHelper, KillsAHelperThatDoesNotEndInTime) {
    Sandbox box;
    const fs::path helper = box.Dir() / "standin";
    // With exec, sleep takes over the shell's process, so the kill hits the sleeper itself and
    // leaves no child behind. Its 30 seconds are far above the 5 second limit below, so a wait
    // that ran to the natural end would fail the test.
    WriteScript(helper, "exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    const HelperRun run = RunSetTimeHelper(helper.string(), 3, 200);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.exited);
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(5)) << "the kill did not end the wait";
}

// Beyond the standard three it gets only its own file, as descriptor 3.
TEST(RunSetTimeHelper, PassesNoDescriptorBeyondTheStandardThree) {
    Sandbox box;
    const fs::path marker = box.Dir() / "window-socket-stand-in";
    // Without O_CLOEXEC this descriptor would survive exec by default, so it stays out of the
    // helper only if the runner sees to it. It has to remain open until the run is over.
    const int fd = open(marker.c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC on purpose
    ASSERT_GE(fd, 0);
    const fs::path seen = box.Dir() / "fds";
    const fs::path helper = box.Dir() / "standin";
    // $$ is the shell's own process id, and ls -l prints the target of each descriptor link, so an
    // inherited descriptor would show up under the marker's file name.
    WriteScript(helper, "ls -l /proc/$$/fd/ >'" + seen.string() + "'");
    const HelperRun run = RunSetTimeHelper(helper.string(), 3, 5000);
    close(fd);
    EXPECT_TRUE(run.exited);
    const std::string fds = ReadFile(seen);
    // An empty or missing listing would also satisfy the absence check on the next line, so this
    // one has to hold first.
    EXPECT_NE(fds.find("fds"), std::string::npos) << "the listing must show the shell's own output";
    EXPECT_EQ(fds.find(marker.filename().string()), std::string::npos) << fds;
}

TEST(HelperPathFor, LooksOnlyBesideTheProgram) {
    // Only an absolute program path yields a helper. Relative ones give an empty string, which
    // RunSetTimeHelper reports as ENOENT, so nothing is looked up from the current folder.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/bin/adjust", "/usr/local/bin/adjust-settime"},
        {"/opt/時刻 調整/adjust", "/opt/時刻 調整/adjust-settime"},
        {"/adjust", "/adjust-settime"},
        {"adjust", ""},
        {"bin/adjust", ""},
        {"", ""},
    };
    for (const auto& [program, helper] : cases) {
        EXPECT_EQ(HelperPathFor(program), helper) << program;
    }
}

// --- The real helper, unprivileged, under the clock shim. ---

std::string Quoted(const std::string& text) {
    return "'" + text + "'";  // sandbox paths hold no quote
}

class RealHelper : public ::testing::Test {
protected:
    Sandbox box;
    fs::path helper, shim, log, wrapper;
    fs::path alsoPreload;  // a further library the wrappers preload

    void SetUp() override {
        if (geteuid() == 0) {
            ASSERT_EQ(access(ADJUST_SETPRIV, X_OK), 0) << "setpriv is needed to drop root";
        } else if (const std::string why = test::OwnClockRight(); !why.empty()) {
            GTEST_SKIP() << why << ": the helper is not run";
        }
        helper = box.Dir() / "adjust-settime";
        shim = box.Dir() / "clockshim.so";
        fs::copy_file(ADJUST_SETTIME, helper);
        fs::copy_file(ADJUST_CLOCKSHIM, shim);
        for (const fs::path& file : {helper, shim}) {
            fs::permissions(file, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
        }
        const fs::path logs = box.Dir() / "logs";
        fs::create_directory(logs);
        if (geteuid() == 0) {
            // The sandbox is writable by its owner only. As root, the helper runs under another
            // id, so it needs a folder of its own in which the log can be created.
            ASSERT_EQ(chown(logs.c_str(), kNobody, kNobody), 0);
        }
        log = logs / "clock.log";
    }

    // A stand-in at the helper's place that starts the real helper as nobody
    // with the shim preloaded; `allow` makes the shim report success.
    // `pauseMs` holds the helper that long after its first reading of the
    // wall clock.
    fs::path Wrapper(bool allow, int pauseMs = 0) { return Wrapper(helper, allow, pauseMs); }
    fs::path Wrapper(const fs::path& program, bool allow, int pauseMs) {
        std::string preload = shim.string();
        if (std::string(ADJUST_ASAN_RUNTIME).size() != 0) {
            preload = std::string(ADJUST_ASAN_RUNTIME) + ":" + preload;
        }
        if (!alsoPreload.empty()) {
            preload += ":" + alsoPreload.string();
        }
        std::string command = "exec ";
        if (geteuid() == 0) {
            command += std::string(ADJUST_SETPRIV) +
                       " --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all"
                       " --bounding-set=-all -- ";
        }
        command += "/usr/bin/env " + Quoted("LD_PRELOAD=" + preload) + " " +
                   Quoted("ADJUST_TEST_CLOCK_LOG=" + log.string()) + " " +
                   Quoted(std::string("ADJUST_TEST_CLOCK_RESULT=") + (allow ? "ok" : "refuse")) +
                   " " + Quoted("ADJUST_TEST_CLOCK_PAUSE_MS=" + std::to_string(pauseMs)) + " " +
                   Quoted(program.string()) + " \"$@\"";
        const fs::path path =
            box.Dir() / (program.filename().string() + (allow ? "-allowing-" : "-refusing-") +
                         std::to_string(pauseMs));
        WriteScript(path, command);
        return path;
    }

    // Runs `program` with `args` and returns its exit status (-1 if it did
    // not exit, -2 - signal if a signal ended it). `stderrFd`, when not -1,
    // becomes its standard error. SIGPIPE is at its default in the child,
    // whatever this process does with it.
    static int Run(const fs::path& program, const std::vector<std::string>& args,
                   int stderrFd = -1) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        if (stderrFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
        }
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &pipeSignal);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        const int error = posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            return -1;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            return -2 - WTERMSIG(status);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs `program` as Run does, with every getxattr call of it and of what it
    // starts failing with `error` (a seccomp filter set in a child of this test,
    // inherited from there on); -1 when the filter cannot be set.
    static int RunWithAttributesFailing(int error, const fs::path& program,
                                        const std::vector<std::string>& args, int stderrFd) {
        const pid_t pid = fork();
        if (pid < 0) {
            return -1;
        }
        if (pid == 0) {
            if (!test::RefuseCalls({SYS_getxattr}, error)) {
                _exit(255);
            }
            const int status = Run(program, args, stderrFd);
            _exit(status >= 0 && status < 255 ? status : 254);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
    }

    // One clock change the shim caught, measured against the shim's own
    // reading of the clock, taken when the change landed.
    struct Call {
        std::string name;
        double moved = 0;         // seconds the clock would move
        long long landNsec = -1;  // sub-second part the clock would land on
        long long offsetUs = 0;   // a relative change's offset
        long long modes = 0;      // and the modes it asked for
    };
    std::vector<Call> ClockCalls() {
        std::vector<Call> calls;
        std::istringstream lines(ReadFile(log));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            Call call;
            words >> call.name;
            long long nsec = 0, delta = 0, nowNsec = 0;
            std::string word;
            while (words >> word) {
                const auto eq = word.find('=');
                const std::string key = word.substr(0, eq);
                const long long value = std::stoll(word.substr(eq + 1));
                if (key == "nsec") {
                    nsec = value;
                } else if (key == "delta") {
                    delta = value;
                } else if (key == "now_nsec") {
                    nowNsec = value;
                } else if (key == "offset_us") {
                    call.offsetUs = value;
                } else if (key == "modes") {
                    call.modes = value;
                }
            }
            if (call.name == "clock_adjtime") {  // an offset
                call.moved = static_cast<double>(delta) + static_cast<double>(nsec) / 1e9;
                call.landNsec = (nowNsec + nsec) % 1'000'000'000;
            } else {  // a target
                call.moved = static_cast<double>(delta) + static_cast<double>(nsec - nowNsec) / 1e9;
                call.landNsec = nsec;
            }
            calls.push_back(call);
        }
        return calls;
    }
};

TEST_F(RealHelper, MovesTheClockByTheOffsetInOneChangeInMicroseconds) {
    const fs::path allowing = Wrapper(true);
    for (const long long offsetMicros : {2'500'001LL, -59'499'999LL, 30'250'400LL}) {
        SCOPED_TRACE(offsetMicros);
        fs::remove(log);
        HelperWay way(allowing.string(), nullptr);  // the window's own runner
        StepResult result;
        way.Step({offsetMicros, false}, [&result](StepResult r) { result = std::move(r); });
        EXPECT_EQ(result.kind, StepResult::Kind::Set) << result.reason;
        const auto calls = ClockCalls();
        ASSERT_EQ(calls.size(), 1U) << "the shim is not active in the helper";
        EXPECT_EQ(calls[0].name, "clock_adjtime") << "one ADJ_SETOFFSET change";
        // The offset as the helper got it, in milliseconds, and nothing but
        // ADJ_SETOFFSET: no ADJ_NANO that the kernel would keep in its status.
        EXPECT_EQ(calls[0].offsetUs, HelperOffsetMs(offsetMicros) * 1000);
        EXPECT_EQ(calls[0].modes, ADJ_SETOFFSET);
    }
}

// A helper held between reading the clock and setting it (stopped by its
// user, or not scheduled) must not set the time it read plus the step: the
// change lands later, and the clock must end within a second of that moment
// plus the step.
TEST_F(RealHelper, AHeldHelperNeverSetsAStaleTime) {
    const fs::path allowing = Wrapper(true, 2000);
    for (const long long step : {5LL, -5LL}) {
        SCOPED_TRACE(step);
        fs::remove(log);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(allowing, {std::to_string(step * 1000)}), settime::kSet);
        const double held =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_GE(held, 2.0) << "the shim did not hold the helper";
        const auto calls = ClockCalls();
        ASSERT_EQ(calls.size(), 1U);
        std::printf("held %.2f s, step %lld: the clock moves %.3f s\n", held, step, calls[0].moved);
        EXPECT_EQ(calls[0].offsetUs, step * 1'000'000) << "relative: the step as asked for";
    }
}

TEST_F(RealHelper, ExitsWithNotPermittedWhenTheKernelRefuses) {
    fs::remove(log);
    EXPECT_EQ(Run(Wrapper(false), {"-5000"}), settime::kNotPermitted);
    ASSERT_EQ(ClockCalls().size(), 1U);

    // The window then goes on to the next way, with the setcap advice.
    HelperWay way(Wrapper(false).string(), nullptr);
    StepResult result;
    way.Step({5'000'000, false}, [&result](StepResult r) { result = std::move(r); });
    EXPECT_EQ(result.kind, StepResult::Kind::TryNext);
    EXPECT_NE(result.advice.find("setcap cap_sys_time+ep"), std::string::npos);
}

// The refusal of a helper that holds its capability with a file others may
// run, shown by a test build that believes it does (no file here ever holds a
// capability): a distinct status, nothing set, and the window tells what to
// fix and goes on to the next way.
TEST_F(RealHelper, RefusesToRunWhenItsFileIsOpenToOthers) {
    const fs::path exposed = box.Dir() / "adjust-settime-exposed";
    fs::copy_file(ADJUST_SETTIME_EXPOSED, exposed);
    fs::permissions(exposed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    const fs::path allowing = Wrapper(exposed, true, 0);
    fs::remove(log);
    EXPECT_EQ(Run(allowing, {"5000"}), settime::kExposed);
    EXPECT_TRUE(ClockCalls().empty()) << "it touched the clock";

    HelperWay way(allowing.string(), nullptr);
    StepResult result;
    way.Step({5'000'000, false}, [&result](StepResult r) { result = std::move(r); });
    EXPECT_EQ(result.kind, StepResult::Kind::TryNext);
    EXPECT_NE(result.reason.find("誰でも実行できる"), std::string::npos) << result.reason;
    // The recipe that closes the file to others (and grants it again), or
    // taking the capability away.
    EXPECT_NE(result.advice.find(GrantAdvice(OwnerOfHelper(allowing.string()), allowing.string(),
                                             CurrentUserName())),
              std::string::npos)
        << result.advice;
    // The same status covers a set-id file and a second name: both ways out are named.
    EXPECT_NE(result.advice.find("chmod u-s,g-s"), std::string::npos) << result.advice;
    EXPECT_NE(result.advice.find("setcap -r " + allowing.string()), std::string::npos)
        << result.advice;
    EXPECT_TRUE(ClockCalls().empty());
}

// The same test build, on files that only a closer look refuses: a second
// name, a set-group-ID file of root's, and a user's own file that the user's
// group may run. Each is refused with a line that
// says why and what to do, and never reaches the clock; the same file with one
// name does. Nobody runs them, with no capability at all; the set-group-ID
// one is root's and gives nobody's own group.
TEST_F(RealHelper, RefusesASecondNameAndASetIdFileOfRoots) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the files their owners";
    }
    struct Row {
        const char* what;
        uid_t owner;
        fs::perms mode;
        bool secondName;
        int status;
        std::string line;  // a part of the helper's line; empty: none
    };
    const fs::perms ownerOnly = fs::perms::owner_all;
    // 02750: closed to others, so only the set-id rule refuses it.
    const fs::perms setGroupId =
        fs::perms::owner_all | fs::perms::set_gid | fs::perms::group_read | fs::perms::group_exec;
    const Row rows[] = {
        {"one name", kNobody, ownerOnly, false, settime::kSet, ""},
        {"a second name", kNobody, ownerOnly, true, settime::kExposed,
         "more than one name (a hard link); as root, revoke it with setcap -r"},
        {"set-group-ID, root's", 0, setGroupId, false, settime::kExposed, "chmod u-s,g-s"},
        {"a user's, its group may run it", kNobody,
         ownerOnly | fs::perms::group_read | fs::perms::group_exec, false, settime::kExposed,
         "not root's and accounts other than its owner may run it; as root, run chmod go-rwx"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path dir = box.Dir() / ("files-" + std::to_string(&row - rows));
        fs::create_directory(dir);
        const fs::path file = dir / "adjust-settime-exposed";
        fs::copy_file(ADJUST_SETTIME_EXPOSED, file);
        ASSERT_EQ(chown(file.c_str(), row.owner, kNobody), 0);
        fs::permissions(file, row.mode);  // after chown, which clears set-id bits
        if (row.secondName) {
            fs::create_hard_link(file, dir / "other-name");
        }
        const fs::path errors = box.Dir() / "errors";
        const int errorFd = open(errors.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(errorFd, 0);
        fs::remove(log);
        EXPECT_EQ(Run(Wrapper(file, true, 0), {"5000"}, errorFd), row.status);
        close(errorFd);
        EXPECT_EQ(ClockCalls().size(), row.status == settime::kSet ? 1U : 0U);
        const std::string line = ReadFile(errors);
        if (row.line.empty()) {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_NE(line.find(row.line), std::string::npos) << line;
        }
    }
}

// A file whose attributes cannot be read cannot show that it is closed: only
// their absence or a file system without them counts as none. The test build
// above takes itself for holding its capability; its file is closed (nobody's,
// 0700), so only the attributes decide.
TEST_F(RealHelper, RefusesWhenItCannotReadItsFilesAttributes) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to nobody";
    }
    if (test::kAuditArch == 0) {
        GTEST_SKIP() << "no seccomp architecture known for this build";
    }
    const fs::path file = box.Dir() / "adjust-settime-exposed";
    fs::copy_file(ADJUST_SETTIME_EXPOSED, file);
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    fs::permissions(file, fs::perms::owner_all);
    const fs::path wrapper = Wrapper(file, true, 0);
    struct Row {
        int error;
        int status;
    };
    const Row rows[] = {
        {ENODATA, settime::kSet},  // no such attribute
        {ENOTSUP, settime::kSet},  // a file system without them
        {EIO, settime::kExposed}, {EACCES, settime::kExposed}, {ENOMEM, settime::kExposed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::strerror(row.error));
        const fs::path errors = box.Dir() / "errors";
        const int errorFd = open(errors.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(errorFd, 0);
        fs::remove(log);
        EXPECT_EQ(RunWithAttributesFailing(row.error, wrapper, {"5000"}, errorFd), row.status);
        close(errorFd);
        EXPECT_EQ(ClockCalls().size(), row.status == settime::kSet ? 1U : 0U);
        if (row.status == settime::kExposed) {
            EXPECT_NE(ReadFile(errors).find("cannot read its file's attributes"), std::string::npos)
                << ReadFile(errors);
        }
    }
}

// Nor can a file it cannot stat: where /proc is missing the look at its own
// file fails, and nothing then shows where its right came from.
TEST_F(RealHelper, RefusesWhenItCannotStatItsOwnFile) {
    const fs::path file = box.Dir() / "adjust-settime-exposed";
    fs::copy_file(ADJUST_SETTIME_EXPOSED, file);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    }
    fs::permissions(file, fs::perms::owner_all);
    const fs::path unseen = box.Dir() / "selfunseen.so";
    fs::copy_file(ADJUST_SELFUNSEEN, unseen);
    fs::permissions(unseen, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "its file hidden" : "its file seen");
        alsoPreload = hidden ? unseen : fs::path();
        const fs::path errors = box.Dir() / "errors";
        const int errorFd = open(errors.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(errorFd, 0);
        fs::remove(log);
        const int status = Run(Wrapper(file, true, 0), {"5000"}, errorFd);
        close(errorFd);
        if (hidden) {
            EXPECT_EQ(status, settime::kExposed) << ReadFile(errors);
            EXPECT_TRUE(ClockCalls().empty()) << "it touched the clock";
            EXPECT_NE(ReadFile(errors).find("cannot read its file's attributes"), std::string::npos)
                << ReadFile(errors);
        } else {
            // The same closed file, seen: it runs, so only the hiding refuses.
            EXPECT_EQ(status, settime::kSet) << ReadFile(errors);
            EXPECT_EQ(ClockCalls().size(), 1U);
        }
    }
}

// Its error line written to a pipe nobody reads must not end it by SIGPIPE:
// the exit status is what the window goes by.
TEST_F(RealHelper, AnErrorLineNobodyReadsDoesNotKillIt) {
    const fs::path refusing = Wrapper(false);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    fs::remove(log);
    const int bad = Run(refusing, {"60"}, ends[1]);
    const int refused = Run(refusing, {"5000"}, ends[1]);
    close(ends[1]);
    EXPECT_EQ(bad, settime::kBadUsage) << "-2 - signal when a signal ended it";
    EXPECT_EQ(refused, settime::kNotPermitted) << "-2 - signal when a signal ended it";
}

TEST_F(RealHelper, RefusesEverythingButOneValidStepWithoutTouchingTheClock) {
    const fs::path allowing = Wrapper(true);
    const std::vector<std::vector<std::string>> bad = {
        {},        {""},       {"3"}, {"2499"},   {"59501"}, {"-0"}, {"abc"}, {"3000", "4000"},
        {" 3000"}, {"0x3000"}, {"+"}, {"3000ms"},
    };
    fs::remove(log);
    for (const auto& args : bad) {
        EXPECT_EQ(Run(allowing, args), settime::kBadUsage)
            << (args.empty() ? "<none>" : args[0]) << " (" << args.size() << " arguments)";
    }
    EXPECT_TRUE(ClockCalls().empty());
    // The same wrapper with a valid step does reach the clock call, so the
    // refusals above are the helper's own.
    EXPECT_EQ(Run(allowing, {"+3000"}), settime::kSet);
    EXPECT_EQ(ClockCalls().size(), 1U);
}

}  // namespace
}  // namespace adjust
