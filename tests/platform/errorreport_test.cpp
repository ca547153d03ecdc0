/*
 * Checks how an error message is finished for display and how GuardEvent passes an escaping
 * exception to the installed sink, then lets later events run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errorreport.h"
#include "platform/exception.h"

namespace adjust {
namespace {

TEST(ErrorBoxText, AppendsAPeriodAfterCharactersThatSortAfterIt) {
    // The last byte decides: ")" (0x29) sorts before "." (0x2E), "/" (0x2F) after. "全角" ends in
    // byte 0x92, which sorts after only when compared as unsigned.
    const std::pair<std::string, std::string> cases[] = {
        {"'abc' は整数ではありません", "'abc' は整数ではありません."},
        {"error 10061", "error 10061."},
        {"word", "word."},
        {"(code 5)", "(code 5)"},
        {"done.", "done."},
        {"trailing ", "trailing "},
        {"", ""},
        {"全角", "全角."},
        {"slash/", "slash/."},
    };
    for (const auto& [message, shown] : cases) {
        EXPECT_EQ(ErrorBoxText(message), shown) << message;
    }
}

TEST(GuardEvent, ReportsWhatEscapesAndCarriesOn) {
    std::vector<std::string> seen;
    const ErrorSink previous = SetErrorSink([&](const std::string& m) { seen.push_back(m); });
    bool after = false;
    GuardEvent([] { throw EConvertError("'x' は整数ではありません"); });
    GuardEvent([&] { after = true; });
    // Restored before the assertions, because ASSERT_EQ returns on failure and the sink refers to
    // the local vector.
    SetErrorSink(previous);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0], "'x' は整数ではありません");
    EXPECT_TRUE(after);
}

}  // namespace
}  // namespace adjust
