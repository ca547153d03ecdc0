/*
 * Checks what the program takes from its command line: the unattended mode with its countdown, and
 * the title made from the program's path. Both tests run a table of inputs through one function
 * and name the failing input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commandline.h"
#include "app/formsupport.h"

namespace adjust {
namespace {

// A fresh RunMode for each row starts at state 0 and count 0, so the rows that expect 0, 0 show
// that the parser leaves manual use untouched.
TEST(ParseAutoOption, ChoosesUnattendedOnlyForOneDashSArgument) {
    struct Case {
        std::vector<std::string> args;
        int state, count;
    };
    // "-s007" is decimal 7, with no octal reading, and 2147483647 is the largest count that
    // survives unchanged. The last row has no program name at all, so the list must not be indexed
    // unchecked.
    const Case cases[] = {
        {{"adjust"}, 0, 0},
        {{"adjust", "-s"}, 1, 0},
        {{"adjust", "-S"}, 1, 0},
        {{"adjust", "-s5"}, 1, 5},
        {{"adjust", "-s0"}, 1, 0},
        {{"adjust", "-s30x"}, 1, 30},
        {{"adjust", "-s-3"}, 1, 0},
        {{"adjust", "-s+3"}, 1, 0},
        {{"adjust", "-sabc"}, 1, 0},
        {{"adjust", "-silent"}, 1, 0},
        {{"adjust", "-s007"}, 1, 7},
        {{"adjust", "-s2147483647"}, 1, 2147483647},
        {{"adjust", "-s2147483648"}, 1, 0},  // low 32 bits: negative, so 0
        {{"adjust", "-s4294967301"}, 1, 5},  // 2^32 + 5 keeps its low 32 bits
        {{"adjust", "-s99999999999999999999"}, 1, 1661992959},
        {{"adjust", "-s", "30"}, 0, 0},
        {{"adjust", "-s 30"}, 1, 0},  // quoted: one argument, third character a blank
        {{"adjust", "s5"}, 0, 0},
        {{"adjust", "-x"}, 0, 0},
        {{"adjust", "-"}, 0, 0},
        {{"adjust", "--s5"}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        RunMode mode;
        ParseAutoOption(c.args, mode);
        std::string shown;
        for (const auto& a : c.args) {
            shown += "[" + a + "]";
        }
        EXPECT_EQ(mode.AutoState, c.state) << shown;
        EXPECT_EQ(mode.AutoCount, c.count) << shown;
    }
}

// The path's folders go first and the cut at the first dot comes after, so "Adjust.v2.bin" gives
// "Adjust" and not "Adjust.v2".
TEST(ApplicationTitle, FileNameToItsFirstDotFirstCharacterKept) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/bin/adjust", "adjust"}, {"/opt/tools/ADJUST.EXE", "Adjust"},
        {"/opt/my.tools/adjust", "adjust"},  {"/home/u/bin/Adjust.v2.bin", "Adjust"},
        {"/home/u/bin/aDJUST", "adjust"},
    };
    for (const auto& [path, title] : cases) {
        EXPECT_EQ(ApplicationTitle(path).toStdString(), title) << path;
    }
}

}  // namespace
}  // namespace adjust
