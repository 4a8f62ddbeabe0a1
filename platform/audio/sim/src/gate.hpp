// A gate in front of a callback: blocks run only while it is open, and closing it waits
// for the blocks in flight on other threads, so nothing runs after close() returns. A block
// may close its own gate (it then does not wait for itself).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::audio::sim {

struct GateRun {
  bool ran = false;
  bool threw = false;
  bool late = false;  // still running after a close on another thread had returned
};

class Gate {
 public:
  void open() {
    std::lock_guard l(m_);
    open_ = true;
  }

  void close() {
    std::unique_lock l(m_);
    open_ = false;
    const auto self = std::this_thread::get_id();
    cv_.wait(l, [&] {
      return std::all_of(inside_.begin(), inside_.end(), [&](auto id) { return id == self; });
    });
    closer_ = self;
    ++epoch_;
  }

  bool is_open() {
    std::lock_guard l(m_);
    return open_;
  }

  template <class F>
  GateRun run(F&& f) {
    GateRun r;
    const auto self = std::this_thread::get_id();
    uint64_t epoch = 0;
    {
      std::lock_guard l(m_);
      if (!open_) return r;
      inside_.push_back(self);
      epoch = epoch_;
    }
    r.ran = true;
    try {
      f();
    } catch (...) {
      r.threw = true;
    }
    {
      std::lock_guard l(m_);
      inside_.erase(std::find(inside_.begin(), inside_.end(), self));
      r.late = epoch_ != epoch && closer_ != self;
    }
    cv_.notify_all();
    return r;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::thread::id> inside_;
  std::thread::id closer_;
  uint64_t epoch_ = 0;
};

}  // namespace platform::audio::sim
