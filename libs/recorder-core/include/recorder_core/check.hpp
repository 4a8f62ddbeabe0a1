// Checks for identifiers and tokens that arrive from the page, from the recording
// service or from files on disk, before they are used for a path, a URL or a header.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace recorder_core::check {

struct Invalid {
  friend bool operator==(Invalid, Invalid) = default;
};

// Longest upload token accepted, in bytes.
inline constexpr std::size_t MAX_TOKEN_BYTES = 1024;
// Longest input id accepted, in Unicode scalar values.
inline constexpr std::size_t MAX_INPUT_ID_CHARS = 256;

// True for exactly 36 bytes: "-" at 8, 13, 18 and 23, ASCII hex digits elsewhere.
bool is_guid(std::string_view text);

// The GUID in lower case, or nothing when the text is not a GUID.
std::optional<std::string> meeting_id(std::string_view text);

// nullptr (argument missing), JSON null or "": no input (the default input);
// a string of 1 to 256 characters without control characters: that string;
// anything else: Invalid.
std::expected<std::optional<std::string>, Invalid> input_id(const base::json* value);
std::expected<std::optional<std::string>, Invalid> input_id(const std::optional<base::json>& value);

// The expiry in milliseconds of an upload token "{meeting id}.{digits}.{base64url}"
// issued for this meeting id (compared without regard to case), or nothing. Neither the
// clock nor the signature is looked at.
std::optional<uint64_t> token_expiry_ms(std::string_view token, std::string_view meeting_id);

}  // namespace recorder_core::check
