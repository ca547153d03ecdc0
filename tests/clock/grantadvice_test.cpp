// The one recipe that lets the helper set the clock: its commands, the
// failure line's advice, whose recipe applies to a helper, and the README and
// manual page giving the very same commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clock/grantadvice.h"

namespace adjust {
namespace {

namespace fs = std::filesystem;

TEST(GrantCommands, PerUserThenSystem) {
    EXPECT_EQ(
        GrantCommands(HelperOwner::User, "/home/alice/.local/bin/adjust-settime", "alice"),
        (std::vector<std::string>{"chmod 0700 /home/alice/.local/bin/adjust-settime",
                                  "setcap cap_sys_time+ep /home/alice/.local/bin/adjust-settime"}));
    EXPECT_EQ(GrantCommands(HelperOwner::System, "/opt/my tools/adjust-settime", "o'neil"),
              (std::vector<std::string>{"groupadd -f --system timeadj",
                                        "usermod -aG timeadj 'o'\\''neil'",
                                        "chown root:timeadj '/opt/my tools/adjust-settime'",
                                        "chmod 0750 '/opt/my tools/adjust-settime'",
                                        "setcap cap_sys_time+ep '/opt/my tools/adjust-settime'"}));
}

TEST(GrantAdvice, TheCommandsAsTheFailureLineGivesThem) {
    EXPECT_EQ(GrantAdvice(HelperOwner::User, "/home/alice/bin/adjust-settime", "alice"),
              "chmod 0700 /home/alice/bin/adjust-settime を実行し、root で "
              "setcap cap_sys_time+ep /home/alice/bin/adjust-settime を実行してください");
    EXPECT_EQ(GrantAdvice(HelperOwner::System, "/usr/local/bin/adjust-settime", "alice"),
              "root で groupadd -f --system timeadj && usermod -aG timeadj alice && "
              "chown root:timeadj /usr/local/bin/adjust-settime && "
              "chmod 0750 /usr/local/bin/adjust-settime && "
              "setcap cap_sys_time+ep /usr/local/bin/adjust-settime を実行し、"
              "ログインし直してください");
}

// A file's lines as commands: leading blanks, "sudo", a trailing comment
// and the manual page's escaped hyphens left out.
std::vector<std::string> CommandLines(const fs::path& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        for (std::size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-")) {
            line.erase(at, 1);
        }
        if (const std::size_t comment = line.find(" #"); comment != std::string::npos) {
            line.resize(comment);
        }
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t") + 1);
        if (line.starts_with("sudo ")) {
            line.erase(0, 5);
        }
        lines.push_back(line);
    }
    return lines;
}

// The commands for a helper at `shown` (as the document writes the path),
// in order, each on a line of its own somewhere in `lines`.
void ExpectRecipe(const std::vector<std::string>& lines, HelperOwner owner,
                  const std::string& shown, const std::string& user, const std::string& where) {
    const std::string stand = "/STAND/IN/adjust-settime";
    auto at = lines.begin();
    for (std::string command : GrantCommands(owner, stand, user)) {
        if (const std::size_t path = command.find(stand); path != std::string::npos) {
            command.replace(path, stand.size(), shown);
        }
        at = std::find(at, lines.end(), command);
        EXPECT_NE(at, lines.end()) << where << " lacks, in its place: " << command;
        if (at == lines.end()) {
            return;
        }
    }
}

TEST(GrantAdvice, TheReadmeAndTheManualPageGiveTheSameCommands) {
    const fs::path source = ADJUST_SOURCE_DIR;
    for (const fs::path& document : {source / "README.md", source / "data/adjust.1.in"}) {
        const std::vector<std::string> lines = CommandLines(document);
        ExpectRecipe(lines, HelperOwner::User, "~/.local/bin/adjust-settime", "alice",
                     document.string() + " (per-user)");
        ExpectRecipe(lines, HelperOwner::System, "/usr/local/bin/adjust-settime", "alice",
                     document.string() + " (system)");
    }
}

// Leaving the group takes effect at the next login only, so the package's
// notes must say so and give the command that revokes at once, on the very
// file the package grants (debian/adjust.postinst).
TEST(GrantAdvice, TheDebianNotesRevokeARunningSessionsRightAtOnce) {
    const fs::path source = ADJUST_SOURCE_DIR;
    std::ifstream notes(source / "debian/README.Debian");
    const std::string text((std::istreambuf_iterator<char>(notes)), {});
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("    sudo setcap -r /usr/libexec/adjust/adjust-settime\n"),
              std::string::npos);
    EXPECT_NE(text.find("keeps the groups it started with"), std::string::npos);
    std::ifstream postinst(source / "debian/adjust.postinst");
    const std::string script((std::istreambuf_iterator<char>(postinst)), {});
    EXPECT_NE(script.find("helper=/usr/libexec/adjust/adjust-settime\n"), std::string::npos);
}

// OwnerOfHelper for the files this process can see: a file of its own, one
// of root's, and missing files in such folders.
std::string Owners(const fs::path& own) {
    const auto name = [](HelperOwner owner) { return owner == HelperOwner::User ? "U" : "S"; };
    return std::string(name(OwnerOfHelper((own / "adjust-settime").string()))) +
           name(OwnerOfHelper((own / "missing").string())) + name(OwnerOfHelper("/usr/bin/env")) +
           name(OwnerOfHelper("/usr/bin/missing"));
}

TEST(OwnerOfHelper, AUsersOwnFileOrFolderIsAPerUserInstall) {
    const fs::path own = fs::temp_directory_path() / ("grantadvice-" + std::to_string(getpid()));
    fs::create_directory(own);
    std::ofstream(own / "adjust-settime").put('x');
    if (getuid() != 0) {
        EXPECT_EQ(Owners(own), "UUSS");
    } else {
        // Root's own files are a system install's.
        EXPECT_EQ(Owners(own), "SSSS");
        // The same seen by another user whose files they are.
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((own / "adjust-settime").c_str(), 65534, 65534), 0);
        int seen[2];
        ASSERT_EQ(pipe(seen), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(seen[0]);
            const std::string owners =
                setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0
                    ? Owners(own)
                    : "setresuid failed";
            (void)!write(seen[1], owners.data(), owners.size());
            _exit(0);
        }
        close(seen[1]);
        char buffer[64] = {};
        const ssize_t got = read(seen[0], buffer, sizeof buffer - 1);
        close(seen[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "UUSS");
    }
    fs::remove_all(own);
}

TEST(JoinGroupAdvice, NamesTheGroupTheHelperHas) {
    const fs::path file = fs::temp_directory_path() / ("grantgroup-" + std::to_string(getpid()));
    std::ofstream(file).put('x');
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    if (getuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 0, 65534), 0);  // nogroup on Debian
        EXPECT_EQ(
            JoinGroupAdvice(file.string(), "alice"),
            "root で usermod -aG nogroup alice を実行してこのユーザーをグループ nogroup に加え、"
            "ログインし直してください");
    }
    fs::remove(file);
    EXPECT_EQ(JoinGroupAdvice(file.string(), "alice"),
              "root で usermod -aG timeadj alice を実行してこのユーザーをグループ timeadj に加え、"
              "ログインし直してください");
}

TEST(IsDynamicServiceUser, SystemdsRangeOnly) {
    const std::pair<unsigned, bool> cases[] = {{0, false},     {1000, false},  {61183, false},
                                               {61184, true},  {65519, true},  {65520, false},
                                               {65534, false}, {100000, false}};
    for (const auto& [uid, dynamic] : cases) {
        EXPECT_EQ(IsDynamicServiceUser(uid), dynamic) << uid;
    }
}

// A helper the kernel would not start. EPERM comes after the check of the
// file's mode passed: the account may run it already, and telling it to
// join the group would be false. The system service's user is made for one
// run: its name is never advised.
TEST(HelperStartRefused, SaysWhatIsTrueWhereTheRefusalCameFrom) {
    const std::string path = "/usr/libexec/adjust/adjust-settime";
    struct Row {
        const char* name;
        int error;
        CapabilityScope scope;
        std::string reason;  // a part of it
        std::string advice;  // a part of it
    };
    const CapabilityScope host{true, false};
    const CapabilityScope container{false, false};
    const CapabilityScope service{true, true};
    const CapabilityScope serviceInContainer{false, true};
    const Row rows[] = {
        {"not in the group", EACCES, host, "実行する権限がありません", "usermod -aG"},
        {"not in the group, in a container", EACCES, container, "実行する権限がありません",
         "bounding set) に CAP_SYS_TIME がない"},
        {"allowed, in a container", EPERM, container, "bounding set) に CAP_SYS_TIME がない",
         "すでに実行を許されています"},
        {"allowed, refused by something else", EPERM, host, "ここでは効きません",
         "すでに実行を許されています"},
        {"the system service", EACCES, service, "実行する権限がありません",
         "AmbientCapabilities=CAP_SYS_TIME"},
        {"the system service in a container", EACCES, serviceInContainer,
         "実行する権限がありません", "効いていません"},
        {"the system service, refused", EPERM, serviceInContainer,
         "bounding set) に CAP_SYS_TIME がない", "効いていません"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RefusalText text = HelperStartRefused(row.error, row.scope, path, "adjust");
        EXPECT_NE(text.reason.find(row.reason), std::string::npos) << text.reason;
        EXPECT_NE(text.advice.find(row.advice), std::string::npos) << text.advice;
        const bool mayJoin =
            row.error == EACCES && row.scope.clockCapabilityBounded && !row.scope.dynamicUser;
        EXPECT_EQ(text.advice.find("usermod") != std::string::npos, mayJoin) << text.advice;
        if (row.scope.dynamicUser) {
            EXPECT_EQ((text.reason + text.advice).find(" adjust "), std::string::npos)
                << "names the service's transient user: " << text.advice;
        }
    }
}

}  // namespace
}  // namespace adjust
