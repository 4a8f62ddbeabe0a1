// A recorder of every event the capture engine emits, behind the one process-wide sink
// (the first call of Events::get() installs it), with lookups by type or by a match and
// bounded waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace engine_testing {

class Events {
 public:
  using Match = std::function<bool(const base::json&)>;

  // The recorder of this process, installed as the engine's sink on first use.
  static Events& get();

  // Matches the events of that type.
  static Match type(std::string type);

  void clear();
  // Every event so far, in order.
  std::vector<base::json> all();
  // The events of that type, in order.
  std::vector<base::json> of(std::string_view type);
  // The events the match accepts, in order.
  std::vector<base::json> where(const Match& match);
  // Waits (bounded) until `count` events of the type have arrived.
  bool wait(std::string_view type, size_t count = 1, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits (bounded) until an event the match accepts has arrived.
  bool wait(const Match& match, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  Events() = default;
  void push(const base::json& event);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::json> list_;
};

}  // namespace engine_testing
