// The real program and its TLS module: an https:// fetch with the module
// missing or broken ends as a connection that could not be made, with an
// error that names the file and the reason; an http:// fetch never loads it,
// nor OpenSSL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "sandbox.h"
#include "servers.h"
#include "support/tlsorigin.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using adjust::test::TlsOrigin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class TlsModuleRun : public ProgramTest {};

const std::string kNotConnected = "切断されました [  ]";

std::string TimePage() {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"
           "<script>var t = Date.parse(\"Mon Jan 01 2024 " +
           PageTimeOfDay(30).shown + "\");</script>\n";
}

// The program's memory map, as the kernel lists it.
std::string MapsOf(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str();
}

TEST_F(TlsModuleRun, AMissingOrBrokenModuleEndsTheRunAsAFailedConnect) {
    // A file in place of the module that is no shared object.
    const Sandbox files;
    files.Write("broken.so", std::string(100, 'x') + "\n");
    struct Row {
        std::string name;
        std::optional<std::filesystem::path> module;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"missing", std::nullopt, "cannot open shared object file: No such file or directory"},
        {"not a shared object", files.File("broken.so"), "invalid ELF header"},
        // Loads, but one of its OpenSSL references cannot be bound: refused
        // at its load, never left to kill the program at its first call.
        {"an OpenSSL reference it cannot bind", std::filesystem::path(ADJUST_UNBOUND_TLS_MODULE),
         "undefined symbol: SSL_adjust_test_unbound"},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        const std::string dir = adjust::test::TestCertificates();
        TlsOrigin origin({dir + "/good.pem", dir + "/good.key", true, TimePage});
        const std::string url =
            "https://127.0.0.1:" + std::to_string(origin.Port()) + "/cgi-bin/JST.pl";
        ProgramRun run({"-s"}, SettingsText({{"type", "lan"}, {"proxy", "off"}, {"url", url}}),
                       true, {"SSL_CERT_FILE=" + dir + "/ca.pem"}, row.module);
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        EXPECT_EQ(run.Process().ExitCode(), kExitNoTime) << run.Transcript();
        // The error box's text names the file: the one beside the program,
        // or, when there is none, where an install puts it.
        const std::string named =
            row.module ? run.Folder().File("adjust-tls.so").string() + " " : "/adjust-tls.so ";
        EXPECT_THAT(run.Process().ErrorText(), HasSubstr("TLS モジュール "));
        EXPECT_THAT(run.Process().ErrorText(),
                    HasSubstr(named + "を読み込めませんでした: " + row.reason))
            << run.Transcript();
        // As for a connection that could not be made: the program ends five
        // seconds after the disconnect line, having set nothing and sent
        // nothing.
        EXPECT_THAT(run.Texts(),
                    ElementsAre(kShown, kNotConnected, MatchesRegex(kElapsed), kEnding))
            << run.Transcript();
        const auto ended = run.LineTime(kNotConnected);
        ASSERT_TRUE(ended);
        ExpectSeconds(SecondsBetween(*ended, run.Process().EndedAt()), 4.9, 7.0,
                      "disconnect to exit");
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
        EXPECT_TRUE(origin.Visits().empty()) << "no connection is made without the module";
    });
}

TEST_F(TlsModuleRun, AnHttpFetchNeverLoadsTheModuleNorOpenSsl) {
    // A broken module beside the program: loading it would fail aloud.
    const Sandbox files;
    files.Write("broken.so", std::string(100, 'x') + "\n");
    TimeServer server(Reply::Page, 30);
    ProgramRun run({"-s"}, LoopbackSettings(server.Port()), true, {}, files.File("broken.so"));
    // The program waits five seconds after its last line before it ends.
    std::string maps;
    for (int i = 0; i < 200 && !run.HasLine(kEnding) && run.Process().Running(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(run.HasLine(kEnding)) << run.Transcript();
    maps = MapsOf(run.Process().Pid());
    ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
    EXPECT_THAT(maps, HasSubstr("/adjust\n")) << "the map of the program itself";
    for (const char* library :
         {"libssl", "libcrypto", "adjust-tls.so", "Qt6Network", "libgssapi_krb5", "libkrb5"}) {
        EXPECT_THAT(maps, ::testing::Not(HasSubstr(library)));
    }
    EXPECT_EQ(run.Process().ErrorText(), "") << run.Transcript();
    EXPECT_TRUE(run.HasLine(kSet)) << run.Transcript();
    ExpectOneStep(run.ClockCalls(), 30);
}

}  // namespace
}  // namespace e2e
