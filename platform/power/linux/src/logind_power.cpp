#include "power/logind_power.hpp"

namespace platform::power {

LogindPower::LogindPower(std::string bus_address) : address_(std::move(bus_address)) {}

LogindPower::~LogindPower() = default;

std::optional<AssertionId> LogindPower::prevent_idle_sleep(std::string_view name) {
  std::lock_guard l(m_);
  // The bus is opened on first use, and again after it was lost.
  if (!bus_ || g_dbus_connection_is_closed(bus_.get())) bus_ = logind::connect(address_);
  auto fd = logind::inhibit(bus_.get(), "idle", "Tamo", std::string(name), "block");
  if (!fd) return std::nullopt;
  AssertionId id = next_++;
  held_.emplace(id, std::move(*fd));
  return id;
}

void LogindPower::release(AssertionId id) {
  std::lock_guard l(m_);
  held_.erase(id);  // closing the descriptor releases the lock
}

}  // namespace platform::power
