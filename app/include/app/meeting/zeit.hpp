// Time text of the meeting service: instants (milliseconds since the Unix epoch, UTC)
// as ISO-8601 text with milliseconds and "Z", and the reader of such texts, which also
// takes a blank separator, minutes without seconds, any fraction and a "+hh:mm" zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamo_app_lib::zeit {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters up to the year 9999; the year has more
// digits after that). Never fails.
std::string iso(std::uint64_t ms);

// The instant a text names, or nothing: before the epoch, out of range, no zone, or a
// spelling other than the ones above. An impossible day counts on into the next month.
std::optional<std::uint64_t> parse_iso(std::string_view text);

}  // namespace tamo_app_lib::zeit
