// The tap hook (ON_TAP): set once per process by the plugin's setup, read by the
// notification tap handler.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace tamo_push::macos::detail {

struct TapHook {
  std::mutex mu;
  std::function<void(std::string target)> fn;
};

TapHook& on_tap();

}  // namespace tamo_push::macos::detail
