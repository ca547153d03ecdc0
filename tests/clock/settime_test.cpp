// The helper program adjust-settime and the way the window starts it. The real
// helper only ever runs without CAP_SYS_TIME (as uid 65534 with no
// capabilities when the tests run as root) and with the clock shim preloaded,
// which records the time it is asked to set and never sets it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fetch/adjustclock.h"
#include "platform/clock.h"
#include "platform/settime.h"
#include "support/capabilities.h"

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
    long long step = 0;
    return settime::ParseStep("-59", step) && step == -59;
}());
// A rejected text must leave the output argument as it was, here 0, and not store the out-of-range
// 60.
static_assert([] {
    long long step = 0;
    return !settime::ParseStep("60", step) && step == 0;
}());

TEST(SetTimeRule, AcceptsOnlyAWholeStepOfThreeToFiftyNineSeconds) {
    struct Case {
        std::string text;
        std::optional<long long> step;
    };
    // Leading zeros and a plus sign are accepted, so length alone is no ground for refusal. The
    // embedded NUL needs the two-argument constructor: built from the bare literal, the string
    // would end at "5" and be valid.
    const Case cases[] = {
        {"3", 3},
        {"59", 59},
        {"-3", -3},
        {"-59", -59},
        {"+30", 30},
        {"07", 7},
        {"0000000000000000000000000045", 45},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"0", std::nullopt},
        {"-0", std::nullopt},
        {"2", std::nullopt},
        {"-2", std::nullopt},
        {"60", std::nullopt},
        {"-60", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5\n", std::nullopt},
        {std::string("5\0", 2), std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"0x10", std::nullopt},
        {"$10", std::nullopt},
        {"1e1", std::nullopt},
        {"5.0", std::nullopt},
        {"５", std::nullopt},  // a full-width digit
    };
    for (const Case& c : cases) {
        // 1234 lies outside the accepted range, so it can only still be there if ParseStep did not
        // write. For "60" the expected value is value_or(1234) = 1234; for "07" it is 7.
        long long step = 1234;
        const bool ok = settime::ParseStep(c.text, step);
        EXPECT_EQ(ok, c.step.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(step, c.step.value_or(1234)) << '"' << c.text << '"';
    }
}

TEST(SetTimeHelper, ImportsNothingThatReadsTheEnvironmentOrAFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer runtime reads its options from the environment";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "a sanitizer runtime reads its options from the environment";
#endif
#endif
    std::ifstream file(ADJUST_SETTIME, std::ios::binary);
    ASSERT_TRUE(file);
    std::stringstream bytes;
    bytes << file.rdbuf();
    const std::string image = bytes.str();
    // The length 15 is 13 letters plus the NUL on each side; without it the string would be cut at
    // its first NUL and be empty. Finding a symbol that must be there gives the absence checks
    // below their meaning.
    ASSERT_NE(image.find(std::string("\0clock_settime\0", 15)), std::string::npos)
        << "the symbol scan must see the helper's imports";
    for (const char* name : {"getenv", "secure_getenv", "setlocale", "newlocale", "fopen", "open",
                             "open64", "openat", "getopt", "getopt_long"}) {
        // The NUL on both sides makes this a whole-name match: "open" is not found inside "fopen"
        // or "openat".
        const std::string symbol = std::string(1, '\0') + name + std::string(1, '\0');
        EXPECT_EQ(image.find(symbol), std::string::npos) << name;
    }
}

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

// SetUp prepares the files, Wrapper writes the script that starts them, Run or HelperWay executes
// it, and ClockCalls reads back what the shim logged. The fixture is built anew for each test, so
// sandbox and log are too.
class RealHelper : public ::testing::Test {
protected:
    Sandbox box;
    fs::path helper, shim, log, wrapper;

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
    fs::path Wrapper(bool allow) {
        std::string preload = shim.string();
        if (std::string(ADJUST_ASAN_RUNTIME).size() != 0) {
            // LD_PRELOAD is a colon-separated list loaded in order, and the AddressSanitizer
            // runtime insists on coming first, so the shim follows it.
            preload = std::string(ADJUST_ASAN_RUNTIME) + ":" + preload;
        }
        // The shell, setpriv and env each replace themselves with the next program, so the process
        // the caller started ends up being the helper, and its exit status arrives unchanged.
        std::string command = "exec ";
        if (geteuid() == 0) {
            command += std::string(ADJUST_SETPRIV) +
                       " --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all"
                       " --bounding-set=-all -- ";
        }
        // env sets the variables last in the chain, so the shim is loaded into the helper and not
        // into the shell or setpriv. The quoted "$@" keeps arguments intact: one empty argument
        // stays one, and none stays none.
        command += "/usr/bin/env " + Quoted("LD_PRELOAD=" + preload) + " " +
                   Quoted("ADJUST_TEST_CLOCK_LOG=" + log.string()) + " " +
                   Quoted(std::string("ADJUST_TEST_CLOCK_RESULT=") + (allow ? "ok" : "refuse")) +
                   " " + Quoted(helper.string()) + " \"$@\"";
        const fs::path path = box.Dir() / (allow ? "allowing" : "refusing");
        WriteScript(path, command);
        return path;
    }

    // Runs `program` with `args` and returns its exit status (-1 if it did
    // not exit).
    static int Run(const fs::path& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        // The pointers refer into argv's strings, so argv must be complete before this loop; a
        // later insertion could move them. posix_spawn also needs the closing null pointer.
        for (std::string& a : argv) {
            raw.push_back(a.data());
        }
        raw.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
            return -1;
        }
        int status = 0;
        // A signal can interrupt the wait before the child has ended; the loop retries so that
        // status is filled in before it is decoded.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    struct Call {
        // nsec starts at -1 so that a log line without that field cannot pass for a call with zero
        // nanoseconds.
        long long sec = 0, nsec = -1;
    };
    std::vector<Call> ClockCalls() {
        std::vector<Call> calls;
        // A log that was never created reads as empty text and gives no calls, which is how the
        // tests see that the clock was not touched.
        std::istringstream lines(ReadFile(log));
        std::string line;
        while (std::getline(lines, line)) {
            Call call;
            EXPECT_EQ(line.rfind("clock_settime clock=0 ", 0), 0U) << line;
            std::istringstream words(line);
            std::string word;
            while (words >> word) {
                // rfind with position 0 tests for a prefix, so "nsec=0" does not match "sec=" and
                // goes to the second branch, where substr(5) leaves "0".
                if (word.rfind("sec=", 0) == 0) {
                    call.sec = std::stoll(word.substr(4));
                } else if (word.rfind("nsec=", 0) == 0) {
                    call.nsec = std::stoll(word.substr(5));
                }
            }
            calls.push_back(call);
        }
        return calls;
    }
};

TEST_F(RealHelper, SetsTheWholeSecondItReadPlusTheStep) {
    const fs::path allowing = Wrapper(true);
    for (const long long step : {3LL, -59LL, 30LL}) {
        SCOPED_TRACE(step);
        // Each pass needs an empty log for the count of one to hold. On the first pass there is no
        // file yet, and remove then just returns false.
        fs::remove(log);
        const std::time_t before = std::time(nullptr);
        HelperWay way(allowing.string(), nullptr);  // the window's own runner
        StepResult result;
        way.Step({step, false}, [&result](StepResult r) { result = std::move(r); });
        const std::time_t after = std::time(nullptr);
        EXPECT_EQ(result.kind, StepResult::Kind::Set) << result.reason;
        const auto calls = ClockCalls();
        ASSERT_EQ(calls.size(), 1U) << "the shim is not active in the helper";
        EXPECT_EQ(calls[0].nsec, 0);
        // The helper's own reading of the time must fall between the two taken here. With step -59
        // and a logged second of 941, it read 1000, which has to lie within before and after.
        EXPECT_GE(calls[0].sec - step, before);
        EXPECT_LE(calls[0].sec - step, after);
    }
}

TEST_F(RealHelper, ExitsWithNotPermittedWhenTheKernelRefuses) {
    fs::remove(log);
    EXPECT_EQ(Run(Wrapper(false), {"-5"}), settime::kNotPermitted);
    // One logged call shows that the exit code came from the refused clock call and not from the
    // argument check. It is counted before HelperWay runs the wrapper again.
    ASSERT_EQ(ClockCalls().size(), 1U);

    // The window then goes on to the next way, with the setcap advice.
    HelperWay way(Wrapper(false).string(), nullptr);
    StepResult result;
    way.Step({5, false}, [&result](StepResult r) { result = std::move(r); });
    EXPECT_EQ(result.kind, StepResult::Kind::TryNext);
    EXPECT_NE(result.advice.find("setcap cap_sys_time+ep"), std::string::npos);
}

TEST_F(RealHelper, RefusesEverythingButOneValidStepWithoutTouchingTheClock) {
    const fs::path allowing = Wrapper(true);
    // The pair "3" and "4" holds two valid steps and is still refused, so the number of arguments
    // counts as well as their form.
    const std::vector<std::vector<std::string>> bad = {
        {}, {""}, {"2"}, {"60"}, {"-0"}, {"abc"}, {"3", "4"}, {" 3"}, {"0x3"}, {"+"}, {"3s"},
    };
    fs::remove(log);
    for (const auto& args : bad) {
        EXPECT_EQ(Run(allowing, args), settime::kBadUsage)
            << (args.empty() ? "<none>" : args[0]) << " (" << args.size() << " arguments)";
    }
    EXPECT_TRUE(ClockCalls().empty());
    // The same wrapper with a valid step does reach the clock call, so the
    // refusals above are the helper's own.
    EXPECT_EQ(Run(allowing, {"+3"}), settime::kSet);
    EXPECT_EQ(ClockCalls().size(), 1U);
}

}  // namespace
}  // namespace adjust
