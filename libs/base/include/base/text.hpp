// Small text and number helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// U+0000..U+001F and U+007F..U+009F (C0 controls, DEL, C1 controls) in UTF-8 text.
// Bytes that do not form valid UTF-8 are not controls by themselves.
bool has_control_char(std::string_view utf8);
bool is_control_scalar(char32_t c);

bool utf8_valid(std::string_view s);
// Number of Unicode scalar values; invalid bytes count one each.
std::size_t utf8_length(std::string_view s);

// The scalar value at s[i], advancing i past it. A byte that does not start a valid
// sequence (bad lead byte, overlong form, surrogate, above U+10FFFF, cut short) reads as
// U+FFFD and advances i by that one byte only. Requires i < s.size().
char32_t next_scalar(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of scalar value c.
void append_utf8(std::string& out, char32_t c);
// The bytes as valid UTF-8, as a WHATWG decoder reads them: each maximal invalid
// subpart becomes one U+FFFD. The result is cut after its first `max_chars` scalar
// values (a U+FFFD counts as one).
std::string lossy_utf8(std::string_view bytes, std::size_t max_chars = std::string_view::npos);

std::string ascii_lower(std::string_view s);
bool is_hex_digit(char c);
// The value of a hex digit (either case), or -1 for any other character.
int hex_value(char c);

std::string hex_lower(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

std::string base64url_encode(std::string_view bytes);  // no padding
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);  // standard alphabet, padded
std::optional<std::string> base64_decode(std::string_view text);

// Rounding with halves away from zero to one and two decimal places.
double round1(double v);
double round2(double v);

}  // namespace base
