// The Linux backend of power management: a logind "idle" inhibitor in "block" mode per
// assertion ("Tamo" as who, the assertion's name as why). Without logind (or without a
// system bus) assertions are refused, quietly.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "power/logind.hpp"
#include "power/power.hpp"

namespace platform::power {

class LogindPower final : public Power {
 public:
  // `bus_address` empty: the system bus.
  explicit LogindPower(std::string bus_address = {});
  ~LogindPower() override;
  std::optional<AssertionId> prevent_idle_sleep(std::string_view name) override;
  void release(AssertionId id) override;

 private:
  std::mutex m_;
  std::string address_;
  logind::Connection bus_;
  AssertionId next_ = 1;
  std::map<AssertionId, logind::Fd> held_;
};

}  // namespace platform::power
