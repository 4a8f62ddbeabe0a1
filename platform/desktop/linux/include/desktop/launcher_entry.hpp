// The badge for docks and task bars on Linux: the launcher entry signal
// (com.canonical.Unity.LauncherEntry.Update) for the desktop file "tamo.desktop" on the
// session bus. Docks listen for it; with none listening the signal goes unheard.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/dock.hpp"

namespace platform::desktop {

inline constexpr std::string_view kLauncherInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr std::string_view kLauncherPath = "/com/canonical/unity/launcherentry/tamo";
inline constexpr std::string_view kAppUri = "application://tamo.desktop";

class LauncherEntry final : public Dock {
 public:
  // `bus_address`: a D-Bus address; none means the session bus. The connection is made
  // at the first label and made again after it closed.
  explicit LauncherEntry(std::optional<std::string> bus_address = std::nullopt);
  ~LauncherEntry() override;
  LauncherEntry(const LauncherEntry&) = delete;
  LauncherEntry& operator=(const LauncherEntry&) = delete;

  std::expected<void, std::string> set_badge_label(const std::optional<std::string>& label) override;

 private:
  struct Conn;
  std::optional<std::string> address_;
  std::mutex m_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace platform::desktop
