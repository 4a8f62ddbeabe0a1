/*
 * Appends each label to a list under a mutex and answers queries with copies.
 */
#include "desktop/sim.hpp"

namespace platform::desktop::sim {

std::expected<void, std::string> SimDock::set_badge_label(const std::optional<std::string>& label) {
  std::lock_guard l(m_);
  labels_.push_back(label);
  return {};
}

std::vector<std::optional<std::string>> SimDock::labels() const {
  std::lock_guard l(m_);
  return labels_;
}

std::optional<std::string> SimDock::label() const {
  std::lock_guard l(m_);
  // A removal is stored as an empty optional, so it reads like no label.
  return labels_.empty() ? std::nullopt : labels_.back();
}

}  // namespace platform::desktop::sim
