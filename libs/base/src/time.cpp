/*
 * Real and hand-driven clocks, each with wall time and steady time in milliseconds. ManualClock
 * keeps both times and its sleeper count under one mutex; sleep_for blocks until advance has moved
 * steady time far enough.
 */
#include "base/time.hpp"

#include <thread>

namespace base {

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A system time before the epoch gives 0 rather than wrapping to a huge number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t SystemClock::now_ms() const { return base::now_ms(); }

uint64_t SystemClock::steady_ms() const {
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void SystemClock::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Clock& system_clock() {
  // Never destroyed: the long-lived threads are not joined at exit and may still ask
  // for the time while static objects are being torn down.
  static SystemClock* const c = new SystemClock;
  return *c;
}

uint64_t ManualClock::now_ms() const {
  std::lock_guard lk(mu_);
  return now_;
}

uint64_t ManualClock::steady_ms() const {
  std::lock_guard lk(mu_);
  return steady_;
}

void ManualClock::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Measured in steady time, so set_now_ms wakes nobody. From 100, a sleep of 50 waits for 150:
  // advance(30) leaves it asleep, a further 20 ends it. Zero or negative durations return without
  // waiting.
  uint64_t wake = steady_ + static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return steady_ >= wake; });
  // Runs only once the sleeper has the lock again, so sleepers() may still count it just after
  // advance.
  --sleepers_;
}

void ManualClock::advance(std::chrono::milliseconds d) {
  {
    std::lock_guard lk(mu_);
    auto ms = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
    now_ += ms;
    steady_ += ms;
  }
  cv_.notify_all();
}

void ManualClock::set_now_ms(uint64_t ms) {
  std::lock_guard lk(mu_);
  now_ = ms;
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace base
