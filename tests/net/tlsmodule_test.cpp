// The TLS module's loading: where the program looks for it, a module that is
// missing or broken (an error that names the file and the loader's reason),
// a fetch that then ends as a connection that could not be made, and a plain
// fetch, which never loads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dialup/dialupstate.h"
#include "fetch/fetchstate.h"
#include "fetch/timerequest.h"
#include "net/tlsclientsocket.h"
#include "net/tlsmodule.h"
#include "platform/exception.h"
#include "support/fakeclock.h"
#include "support/loopback.h"
#include "support/wholefetch.h"

namespace adjust {
namespace {

namespace fs = std::filesystem;
using test::ErrorsCaught;
using test::TestServer;
using test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A folder of the test's own, removed with everything in it at the end.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "adjust-tlsmodule-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // `name` inside the folder, its own folder made.
    std::string File(const std::string& name) const {
        fs::create_directories((path_ / name).parent_path());
        return (path_ / name).string();
    }

private:
    fs::path path_;
};

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The text of the error that loading `module` throws.
std::string LoadError(TlsModule& module) {
    try {
        module.Load();
    } catch (const ESocketError& error) {
        return error.what();
    }
    return "(loaded)";
}

TEST(TlsModulePlaces, ItsLibraryFolderAloneInASystemInstallElseBesideTheProgramFirst) {
    struct Case {
        const char* program;
        const char* folder;
        std::vector<std::string> places;
    };
    const Case cases[] = {
        // A system-wide install names its folder in full, and looks nowhere
        // else: not beside a copy of the program.
        {"/usr/bin/adjust",
         "/usr/lib/x86_64-linux-gnu/adjust",
         {"/usr/lib/x86_64-linux-gnu/adjust/adjust-tls.so"}},
        {"/tmp/copy/adjust", "/usr/lib/adjust", {"/usr/lib/adjust/adjust-tls.so"}},
        // Any other install: relative to the program's own folder.
        {"/home/u/.local/bin/adjust",
         "../lib/adjust",
         {"/home/u/.local/bin/adjust-tls.so", "/home/u/.local/lib/adjust/adjust-tls.so"}},
        // Never relative to the working folder.
        {"adjust", "../lib/adjust", {}},
        {"bin/adjust", "/usr/lib/adjust", {"/usr/lib/adjust/adjust-tls.so"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TlsModulePlaces(c.program, c.folder), c.places) << c.program << " " << c.folder;
    }
}

TEST(TlsModule, AMissingOrBrokenModuleIsNamedWithTheLoadersReason) {
    Folder folder;
    const std::string notElf = folder.File("text/adjust-tls.so");
    WriteText(notElf, std::string(100, 'x') + "\n");
    const std::string notOurs = folder.File("other/adjust-tls.so");
    fs::copy_file(ADJUST_NOT_A_TLS_MODULE, notOurs);
    struct Case {
        const char* what;
        std::string file;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", folder.File("none/adjust-tls.so"),
         "cannot open shared object file: No such file or directory"},
        {"not a shared object", notElf, "invalid ELF header"},
        {"a shared object without the entry", notOurs, "undefined symbol: adjust_tls_engine_1"},
        // Refused at its load, not at its first call, which would end the
        // process with the loader's status 127 instead of the error box.
        {"a module with an OpenSSL reference it cannot bind", ADJUST_UNBOUND_TLS_MODULE,
         "undefined symbol: SSL_adjust_test_unbound"},
    };
    for (const Case& c : cases) {
        TlsModule module({c.file});
        const std::string error = LoadError(module);
        EXPECT_THAT(error, StartsWith("TLS モジュール " + c.file + " を読み込めませんでした: "))
            << c.what;
        EXPECT_THAT(error, HasSubstr(c.reason)) << c.what;
        EXPECT_FALSE(module.Loaded()) << c.what;
    }
}

TEST(TlsModule, TheFirstPlaceThatHoldsAFileIsLoadedAndAFailureIsTriedAgain) {
    Folder folder;
    const std::string beside = folder.File("bin/adjust-tls.so");
    const std::string installed = folder.File("lib/adjust/adjust-tls.so");
    // Nothing anywhere: the error names where an install puts it.
    TlsModule module({beside, installed});
    EXPECT_THAT(LoadError(module), StartsWith("TLS モジュール " + installed + " "));
    // Once it is there, the next fetch loads it.
    fs::copy_file(ADJUST_TLS_MODULE, installed);
    EXPECT_NE(module.NewEngine(), nullptr);
    EXPECT_TRUE(module.Loaded());

    // A broken file beside the program is reported, not passed over.
    WriteText(beside, std::string(100, 'x') + "\n");
    TlsModule shadowed({beside, installed});
    EXPECT_THAT(LoadError(shadowed), StartsWith("TLS モジュール " + beside + " "));
}

// A module that another account could have planted or changed is never
// loaded: the file, or a folder above it, writable by others (a sticky folder
// excepted, where only a name's owner may replace it). The working module is
// used in each, so only the check can stop it.
TEST(TlsModule, AFileOthersMayChangeIsNotLoaded) {
    struct Row {
        const char* what;
        const char* folderMode;  // of the module's folder, as chmod takes it
        fs::perms fileMode;
        bool loads;
    };
    const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::others_read;
    const Row rows[] = {
        {"closed", "0755", readable, true},
        {"a sticky folder anyone may write to", "1777", readable, true},
        {"a folder anyone may write to", "0777", readable, false},
        {"a file anyone may write to", "0755", readable | fs::perms::others_write, false},
        {"a file its group may write to", "0755", readable | fs::perms::group_write, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Folder folder;
        const std::string file = folder.File("lib/adjust-tls.so");
        fs::copy_file(ADJUST_TLS_MODULE, file);
        fs::permissions(file, row.fileMode);
        const std::string lib = fs::path(file).parent_path().string();
        fs::permissions(lib, static_cast<fs::perms>(std::stoi(row.folderMode, nullptr, 8)));
        TlsModule module({file});
        if (row.loads) {
            EXPECT_EQ(LoadError(module), "(loaded)");
            continue;
        }
        const std::string open = row.fileMode == readable ? lib : file;
        EXPECT_EQ(LoadError(module), "TLS モジュール " + file +
                                         " を読み込めませんでした: ほかの"
                                         "アカウントも変更できる " +
                                         open + " にあるので読み込みません");
        EXPECT_FALSE(module.Loaded());
    }
}

// A FIFO planted at a place is refused as soon as it is opened: open() must
// not wait for a writer, which would hang the start-up. It is reported, not
// passed over for a working module at a later place. The alarm turns a
// regression into a failure rather than a hang.
TEST(TlsModule, AFifoAtItsPlaceIsRefusedAtOnce) {
    Folder folder;
    const std::string fifo = folder.File("bin/adjust-tls.so");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string installed = folder.File("lib/adjust/adjust-tls.so");
    fs::copy_file(ADJUST_TLS_MODULE, installed);
    TlsModule module({fifo, installed});
    alarm(10);
    const std::string error = LoadError(module);
    alarm(0);
    EXPECT_THAT(error, StartsWith("TLS モジュール " + fifo + " を読み込めませんでした: "));
    EXPECT_FALSE(module.Loaded());
}

// One fetch through a loopback "proxy" over a TLS socket whose module cannot
// be loaded.
struct FetchWithoutModule {
    TlsModule module;
    FetchState state;
    test::FakeClock clock;
    test::ProxyWindow window;
    const RunMode mode;
    TlsClientSocket socket{module};
    TimeRequest request{state, socket, window, clock, [] { return kDialupConnected; }, mode};
    int disconnects = 0;
    std::string reply;

    FetchWithoutModule(const std::string& moduleFile, const std::string& url, std::uint16_t proxy)
        : module({moduleFile}) {
        state.TimeUrl = url;
        state.TimeKeyword = "Date.parse";
        clock.SetTimeOfDay(12, 34, 56);
        window.server = "127.0.0.1";
        window.port = std::to_string(proxy);
        socket.OnConnect = [this] { request.ClientSocket1Connect(); };
        socket.OnRead = [this] { request.ClientSocket1Read(); };
        socket.OnDisconnect = [this] {
            ++disconnects;
            reply = state.ReplyBuffer.data();
            request.ClientSocket1Disconnect();
        };
    }
};

TEST(TlsModule, APlainFetchNeverLoadsItAndAnHttpsFetchEndsAsAFailedConnect) {
    Folder folder;
    const std::string broken = folder.File("adjust-tls.so");
    WriteText(broken, std::string(100, 'x') + "\n");
    const std::string page =
        "HTTP/1.0 200 OK\r\n\r\n<script>var t = Date.parse(\"12:34:57\");</script>\n";

    // http://: through the socket as ever; loading the broken module would fail.
    {
        TestServer proxy;
        ASSERT_TRUE(proxy.Listening());
        FetchWithoutModule fetch(broken, "http://time.test/cgi-bin/JST.pl", proxy.Port());
        ErrorsCaught errors;
        fetch.request.StartClick();
        ASSERT_TRUE(WaitUntil(
            [&] { return proxy.Accepted() == 1 && proxy.Received().contains("\r\n\r\n"); }, 10000));
        proxy.Send(QByteArray::fromStdString(page));
        proxy.Finish();
        ASSERT_TRUE(WaitUntil([&] { return fetch.disconnects > 0; }, 10000));
        EXPECT_EQ(fetch.reply, page);
        EXPECT_EQ(errors.messages, std::vector<std::string>{});
        EXPECT_FALSE(fetch.module.Loaded());
    }
    // https://: the disconnect event and the error box, as for a connection
    // that could not be made; nothing was sent anywhere.
    {
        TestServer proxy;
        ASSERT_TRUE(proxy.Listening());
        FetchWithoutModule fetch(broken, "https://time.test/cgi-bin/JST.pl", proxy.Port());
        ErrorsCaught errors;
        try {
            fetch.request.StartClick();
            ADD_FAILURE() << "the fetch started";
        } catch (const ESocketError& error) {
            EXPECT_THAT(error.what(),
                        StartsWith("TLS モジュール " + broken + " を読み込めませんでした: "));
            EXPECT_THAT(error.what(), HasSubstr("invalid ELF header"));
        }
        EXPECT_EQ(fetch.disconnects, 1);
        EXPECT_THAT(fetch.window.log.Lines(),
                    ElementsAre("切断されました [  ]", "取得に 0 ミリ秒かかりました"));
        test::Spin(200);
        EXPECT_EQ(proxy.Accepted(), 0);
        EXPECT_TRUE(fetch.clock.setCalls.empty());
        EXPECT_TRUE(fetch.clock.stepCalls.empty());
        EXPECT_FALSE(fetch.socket.Active());
    }
}

}  // namespace
}  // namespace adjust
