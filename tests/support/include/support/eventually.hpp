// Bounded polling for tests that watch another thread or process: never a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace support {

// Checks `cond` every `poll` until it holds or `bound` has passed; whether it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds bound = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace support
