/*
 * Empties the hook under the lock did_receive reads it with, then zeroes the badge values.
 */
#include "tamo_push/testing.hpp"

#include "tap_hook.hpp"
#include "tamo_push/macos.hpp"

namespace tamo_push::testing {

void reset() {
  {
    auto& slot = macos::detail::on_tap();
    std::lock_guard lk(slot.mu);
    slot.fn = nullptr;
  }
  macos::BADGE.store(0);
  macos::UPDATE_MARK.store(false);
}

}  // namespace tamo_push::testing
