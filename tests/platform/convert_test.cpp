/*
 * Checks StrToInt and IntToStr against fixed examples. A table drives StrToInt through accepted
 * and rejected texts, a separate test pins its error message, and the last one covers IntToStr
 * from zero to the lowest 64-bit value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/convert.h"
#include "platform/exception.h"

namespace adjust {
namespace {

struct ConvertCase {
    std::string text;
    std::optional<std::int32_t> value;  // nullopt: must be rejected
};

TEST(StrToInt, AcceptsAndRejectsByTheRules) {
    // A sign goes with decimal digits only, so "-59" passes and "-$10" fails. Hexadecimal takes at
    // most eight digits, read as two's complement: "$FFFFFFFF" is -1. Leading spaces are skipped,
    // but a tab or a trailing space is an error.
    const ConvertCase cases[] = {
        {"0", 0},
        {"8080", 8080},
        {"+5", 5},
        {"-59", -59},
        {"   42", 42},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"$1F", 31},
        {"x10", 16},
        {"X10", 16},
        {"0x10", 16},
        {"0XfF", 255},
        {"  $7fffffff", INT32_MAX},
        {"$FFFFFFFF", -1},
        {"0x80000000", INT32_MIN},
        {"$00000001", 1},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"x", std::nullopt},
        {"abc", std::nullopt},
        {"12 ", std::nullopt},
        {"1 2", std::nullopt},
        {"\t1", std::nullopt},
        {"+ 1", std::nullopt},
        {"--1", std::nullopt},
        {"-$10", std::nullopt},
        {"+0x10", std::nullopt},
        {"$123456789", std::nullopt},
        {"$12G", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1.5", std::nullopt},
        {"１２", std::nullopt},
    };
    for (const auto& c : cases) {
        // The brackets make blanks at either end of the text visible in a failure.
        SCOPED_TRACE("text: [" + c.text + "]");
        if (c.value) {
            EXPECT_EQ(StrToInt(c.text), *c.value);
        } else {
            EXPECT_THROW(StrToInt(c.text), EConvertError);
        }
    }
}

TEST(StrToInt, ErrorNamesTheWholeText) {
    try {
        // The leading space must survive into the message, although parsing skips it.
        StrToInt(" 12a");
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "' 12a' は整数ではありません");
    }
}

TEST(IntToStr, PlainDecimal) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(-59), "-59");
    // 4294967295 exceeds the 32-bit signed range, so the parameter must be wider.
    EXPECT_EQ(IntToStr(4294967295LL), "4294967295");
    EXPECT_EQ(IntToStr(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace adjust
