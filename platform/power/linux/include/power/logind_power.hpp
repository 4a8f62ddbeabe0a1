// The Linux backend of power management, per assertion: a logind "idle" inhibitor in
// "block" mode ("Tamo" as who, the assertion's name as why), and the desktop portal's idle
// inhibit on the session bus, which desktops such as GNOME honour for their own idle
// suspend (they suspend through logind directly, past its idle inhibitors). An assertion
// is granted when either is; without both it is refused, quietly.
#pragma once

#include <map>
#include <optional>
#include <mutex>
#include <string>

#include "power/logind.hpp"
#include "power/power.hpp"

namespace platform::power {

class LogindPower final : public Power {
 public:
  // Empty addresses: the system bus and the session bus. "none": no such bus.
  explicit LogindPower(std::string bus_address = {}, std::string session_bus_address = {});
  ~LogindPower() override;
  std::optional<AssertionId> prevent_idle_sleep(std::string_view name) override;
  void release(AssertionId id) override;

 private:
  struct Held {
    std::optional<logind::Fd> inhibitor;
    std::string portal_request;  // the portal's request object, closed to release it
  };
  std::mutex m_;
  std::string address_, session_address_;
  logind::Connection bus_, session_;
  AssertionId next_ = 1;
  std::map<AssertionId, Held> held_;
};

}  // namespace platform::power
