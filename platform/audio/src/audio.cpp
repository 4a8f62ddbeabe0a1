/*
 * Converts host ticks to nanoseconds with the timebase fraction, saturating at the 64-bit maximum
 * instead of wrapping.
 */
#include "audio/audio.hpp"

#include <algorithm>
#include <limits>

namespace platform::audio {

std::optional<uint64_t> host_time_ns(const AudioTimeStamp& t, Timebase tb) {
  if (!t.host_time_valid || t.host_time == 0) return std::nullopt;
  // A zero part counts as 1, so the division cannot divide by zero.
  const unsigned __int128 numer = std::max<uint32_t>(tb.numer, 1);
  const unsigned __int128 denom = std::max<uint32_t>(tb.denom, 1);
  const unsigned __int128 ns = static_cast<unsigned __int128>(t.host_time) * numer / denom;
  if (ns > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ns);
}

}  // namespace platform::audio
