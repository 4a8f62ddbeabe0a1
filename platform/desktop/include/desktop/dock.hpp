// The application's tile in the desktop's dock or task bar and the badge label on it.
// On Linux the label reaches docks and task bars as a launcher entry update: a number
// shows as the tile's count; any other label (the update mark) shows no count there.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

class Dock {
 public:
  virtual ~Dock();
  // Sets the badge label; none removes it. Errors carry the system's text.
  virtual std::expected<void, std::string> set_badge_label(const std::optional<std::string>& label) = 0;
};

// The count a label shows on a launcher entry: a label of 1 to 18 decimal digits is that
// number; anything else (no label, "•") shows no count.
std::optional<long long> badge_count(const std::optional<std::string>& label);

}  // namespace platform::desktop
