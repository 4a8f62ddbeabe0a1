/*
 * Keeps power assertions in a map instead of asking the system, so that tests can inspect them.
 * Taking, releasing and the refusal switches share one mutex, and the getters return copies made
 * under it.
 */
#include "power/sim.hpp"

namespace platform::power::sim {

std::optional<AssertionId> SimPower::prevent_idle_sleep(std::string_view name) {
  std::lock_guard l(m_);
  // Tested before the countdown, so refusals under this switch do not use up refuse_next's count.
  if (refuse_always_) return std::nullopt;
  if (refuse_ > 0) {
    --refuse_;
    return std::nullopt;
  }
  AssertionId id = next_++;
  held_.emplace(id, std::string(name));
  ++taken_;
  return id;
}

void SimPower::release(AssertionId id) {
  std::lock_guard l(m_);
  // A failed release is logged and leaves the released count unchanged.
  if (held_.erase(id) == 0) {
    violations_.push_back("released power assertion " + std::to_string(id) + " that is not held");
    return;
  }
  ++released_;
}

void SimPower::refuse_next(int count) {
  std::lock_guard l(m_);
  // Replaces what was left rather than adding: 2, then 1, refuses one call.
  refuse_ = count;
}

void SimPower::refuse_always(bool on) {
  std::lock_guard l(m_);
  refuse_always_ = on;
  // Switching off also cancels a pending countdown, so the next call succeeds.
  if (!on) refuse_ = 0;
}

std::map<AssertionId, std::string> SimPower::held() const {
  std::lock_guard l(m_);
  return held_;
}

uint64_t SimPower::taken() const {
  std::lock_guard l(m_);
  return taken_;
}

uint64_t SimPower::released() const {
  std::lock_guard l(m_);
  return released_;
}

std::vector<std::string> SimPower::violations() const {
  std::lock_guard l(m_);
  return violations_;
}

}  // namespace platform::power::sim
