// Power management: an assertion that keeps the system from idle sleep while it is held
// (a recording runs). On Linux a logind idle/sleep inhibitor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::power {

using AssertionId = uint32_t;

class Power {
 public:
  virtual ~Power();
  // Prevents idle system sleep under `name` until released; absent when refused.
  virtual std::optional<AssertionId> prevent_idle_sleep(std::string_view name) = 0;
  virtual void release(AssertionId id) = 0;
};

}  // namespace platform::power
