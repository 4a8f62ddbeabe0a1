// Simulated dock: records every badge label it was given.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/dock.hpp"

namespace platform::desktop::sim {

class SimDock final : public Dock {
 public:
  std::expected<void, std::string> set_badge_label(const std::optional<std::string>& label) override;

  // The labels in the order they were set.
  std::vector<std::optional<std::string>> labels() const;
  // The label shown now (none before the first set or after a removal).
  std::optional<std::string> label() const;

 private:
  mutable std::mutex m_;
  std::vector<std::optional<std::string>> labels_;
};

}  // namespace platform::desktop::sim
