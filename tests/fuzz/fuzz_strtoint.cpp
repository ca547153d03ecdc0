// The text-to-integer conversion against a reference written from the
// rules alone: arbitrary bytes in, the same value or the same error out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/convert.h"
#include "platform/exception.h"
#include "reference_convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = adjust::fuzz::ReferenceStrToInt(text);

    std::optional<std::int32_t> actual;
    try {
        actual = adjust::StrToInt(text);
    } catch (const adjust::EConvertError& e) {
        const std::string message = "'" + std::string(text) + "' は整数ではありません";
        if (!adjust::fuzz::SameCText(e.what(), message)) {
            adjust::fuzz::Fail("wrong error text", adjust::fuzz::Escaped(text));
        }
    } catch (...) {
        adjust::fuzz::Fail("unexpected exception", adjust::fuzz::Escaped(text));
    }
    if (actual != expected) {
        adjust::fuzz::Fail(expected ? "value differs from the reference" : "accepted a non-integer",
                           adjust::fuzz::Escaped(text));
    }
    // Every value converts back to a text that reads as the same value.
    if (actual && adjust::StrToInt(adjust::IntToStr(*actual)) != *actual) {
        adjust::fuzz::Fail("no round trip", adjust::fuzz::Escaped(text));
    }
    return 0;
}
