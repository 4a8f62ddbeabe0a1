// Simulated power management: records the assertions taken and released.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "power/power.hpp"

namespace platform::power::sim {

class SimPower final : public Power {
 public:
  std::optional<AssertionId> prevent_idle_sleep(std::string_view name) override;
  void release(AssertionId id) override;

  // The next `count` assertions are refused; `always` refuses until cleared.
  void refuse_next(int count = 1);
  void refuse_always(bool on);

  std::map<AssertionId, std::string> held() const;  // id -> name
  uint64_t taken() const;
  uint64_t released() const;
  // Releases of an id that is not held (twice, or never taken).
  std::vector<std::string> violations() const;

 private:
  mutable std::mutex m_;
  AssertionId next_ = 1;
  std::map<AssertionId, std::string> held_;
  uint64_t taken_ = 0, released_ = 0;
  int refuse_ = 0;
  bool refuse_always_ = false;
  std::vector<std::string> violations_;
};

}  // namespace platform::power::sim
