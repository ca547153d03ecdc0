// The settings format on text in memory: the translation between file bytes
// and text, and the reading and changing of one value. settings.h describes
// the format; the file routines there are thin wrappers over these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace adjust::settings_text {

// File bytes to text: drops every CR and stops at the first Ctrl-Z.
std::string Decode(std::string_view bytes);

// Text to file bytes: every LF becomes CR LF.
std::string Encode(std::string_view text);

// The value of `key` in the first section named `section`, or nothing.
std::optional<std::string> FindValue(std::string_view text, std::string_view section,
                                     std::string_view key);

// `text` (empty for a missing file) with `key` in `section` set to `value`; or
// nothing when the result would not read back as written (see WriteSetting).
std::optional<std::string> SetValue(std::string_view text, std::string_view section,
                                    std::string_view key, std::string_view value);

}  // namespace adjust::settings_text
