// What reaches a terminal: a page's bytes in the run log (standard output)
// and a proxy's in the error box's text (standard error) are text there, with
// every control byte written as \xNN; a terminal never sees ESC from a server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cases.h"
#include "servers.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

class Terminal : public ProgramTest {};

bool HasControlBytes(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

TEST_F(Terminal, NeitherAPageNorAProxyWritesControlBytesToTheProgramsStreams) {
    struct Row {
        std::string name;
        std::string reply;
        bool https;
        std::string out;    // a line of standard output
        std::string error;  // a part of standard error
    };
    const std::vector<Row> rows = {
        // The text before the time's first colon goes into the "Server" line.
        {"a page whose time starts with ESC c (a terminal's full reset)",
         "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nDate.parse(\"\x1b"
         "c:00:00\")\n",
         false, "Server \\x1Bc:00:00", ""},
        {"a proxy refuses CONNECT with a title change and a screen clear",
         "HTTP/1.1 403 \x1b]0;owned\x07\x1b[2J\r\n\r\n", true, "",
         " を断りました: HTTP/1.1 403 \\x1B]0;owned\\x07\\x1B[2J"},
    };
    ForAllAtOnce(rows, [](const Row& row) {
        ScriptedServer server(
            [reply = row.reply](ScriptedServer::Peer& peer) { peer.Send(reply); });
        const std::string settings =
            row.https ? LoopbackSettings(server.Port(), "https://localhost:9/time")
                      : LoopbackSettings(server.Port());
        ProgramRun run({"-s"}, settings);
        ASSERT_TRUE(run.Process().WaitForExit(30s)) << run.Transcript();
        std::string out;
        for (const std::string& text : run.Texts()) {
            out += text + "\n";
        }
        EXPECT_FALSE(HasControlBytes(out)) << run.Transcript();
        EXPECT_FALSE(HasControlBytes(run.Process().ErrorText())) << run.Transcript();
        if (!row.out.empty()) {
            EXPECT_THAT(run.Texts(), Contains(row.out)) << run.Transcript();
        }
        EXPECT_THAT(run.Process().ErrorText(), HasSubstr(row.error)) << run.Transcript();
        EXPECT_TRUE(run.ClockCalls().empty()) << run.Transcript();
    });
}

}  // namespace
}  // namespace e2e
