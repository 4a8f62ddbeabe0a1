// Unicode text helpers of the meeting service (ICU): full lower-casing and trimming of
// White_Space characters.
#pragma once

#include <string>
#include <string_view>

namespace tamo_app_lib::meeting_text {

// The text lower-cased by the Unicode default case mapping (not only ASCII). Invalid
// UTF-8 bytes become U+FFFD.
std::string lower(std::string_view utf8);

// The text without White_Space characters at either end. Bytes that are not valid UTF-8
// are kept as they stand.
std::string_view trim_white(std::string_view utf8);

}  // namespace tamo_app_lib::meeting_text
