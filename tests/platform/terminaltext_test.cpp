// The rule for lines written to a terminal: text stays, every byte a
// terminal could take for a command is written as \xNN.
#include "platform/terminaltext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace adjust {
namespace {

TEST(PrintableText, KeepsTextAndEscapesWhatATerminalWouldObey) {
    struct Row {
        const char* what;
        std::string bytes;
        std::string text;
    };
    // Some literals are split because a hex escape takes every hex digit after it: "\x1bc" would
    // be one escape, not ESC and then "c". The row with a NUL gives its length, 7, since a plain
    // literal would end at the NUL and lose the DEL. A backslash is not escaped itself, so the
    // last row's output looks the same as that of a real ESC byte.
    const Row rows[] = {
        {"ASCII and Japanese", "Server 12:34:56 時刻", "Server 12:34:56 時刻"},
        {"a full reset (ESC c)",
         "Server \x1b"
         "c:00:00",
         "Server \\x1Bc:00:00"},
        {"a title and a screen clear", "403 \x1b]0;owned\x07\x1b[2J",
         "403 \\x1B]0;owned\\x07\\x1B[2J"},
        {"line ends, tab, NUL and DEL", std::string("a\r\nb\t\0\x7f", 7),
         "a\\x0D\\x0Ab\\x09\\x00\\x7F"},
        {"a C1 CSI in UTF-8 (U+009B)",
         "a\xc2\x9b"
         "2J",
         "a\\xC2\\x9B2J"},
        {"U+0080, the first C1 control", "\xc2\x80", "\\xC2\\x80"},
        {"U+00A0, the first character after them", "\xc2\xa0", "\xc2\xa0"},
        {"a cut character, a stray byte, an overlong form", "\xe6\x99 \xff \xc0\xaf",
         "\\xE6\\x99 \\xFF \\xC0\\xAF"},
        {"a surrogate and a value past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
         "\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80"},
        {"an escaped text stays as it is", "\\x1B", "\\x1B"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PrintableText(row.bytes), row.text) << row.what;
    }
}

TEST(WriteTerminalLine, WritesOneLineOfTextAndFlushes) {
    char* buffer = nullptr;
    std::size_t size = 0;
    // The stream sets `buffer` and `size` only on a flush or close, so both may be read only after
    // one.
    std::FILE* stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    // The newline inside the text comes out as \x0A, which leaves the one added at the end as the
    // only real line break.
    WriteTerminalLine(stream, "プロキシが CONNECT を断りました: 403 \x1b]0;t\x07\nnext");
    // Flushed: the bytes are there before the stream is closed.
    EXPECT_EQ(std::string(buffer, size),
              "プロキシが CONNECT を断りました: 403 \\x1B]0;t\\x07\\x0Anext\n");
    // Closing may still move the buffer, so it is freed only afterwards; it belongs to the caller.
    std::fclose(stream);
    std::free(buffer);
}

}  // namespace
}  // namespace adjust
