// Time: milliseconds since the Unix epoch, and an injectable clock for rules that
// depend on time, so tests need not sleep through back-offs or retention periods.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace base {

// Wall-clock milliseconds since the epoch; 0 when the clock is before the epoch.
uint64_t now_ms();

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since the epoch (0 before it).
  virtual uint64_t now_ms() const = 0;
  // Monotonic milliseconds from an arbitrary origin.
  virtual uint64_t steady_ms() const = 0;
  // Sleeps for the duration on this clock's time line.
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  uint64_t now_ms() const override;
  uint64_t steady_ms() const override;
  void sleep_for(std::chrono::milliseconds d) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when told. sleep_for() blocks until the clock has been
// advanced past the sleeper's wake time (by advance() on another thread), so threads
// that sleep on it run in lock step with the test.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t start_ms = 1'700'000'000'000ULL) : now_(start_ms), steady_(0) {}
  uint64_t now_ms() const override;
  uint64_t steady_ms() const override;
  void sleep_for(std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);
  void set_now_ms(uint64_t ms);
  // Number of threads currently blocked in sleep_for().
  int sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_;
  uint64_t steady_;
  int sleepers_ = 0;
};

}  // namespace base
