// Test pieces for code over the capture engine: a simulated machine (a built-in
// microphone and speaker, power, notifications, workspace, locale) installed as the
// engine's platform bundle, a manual clock that counts sleeps per thread name, sine
// buffers, file and thread helpers and bounded waits.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sim.hpp"
#include "base/time.hpp"
#include "engine/platform.hpp"
#include "locale/sim.hpp"
#include "notify/sim.hpp"
#include "power/sim.hpp"
#include "workspace/sim.hpp"
#include "support/signal.hpp"
#include "support/threads.hpp"

namespace engine_testing {

namespace pa = platform::audio;
namespace sim = platform::audio::sim;

// A manual clock that also counts the sleeps begun on it (in all and by the sleeping
// thread's name), so a test can tell that a sleeper woke, did its work and went back
// to sleep. A sleep's end is fixed when it begins: a thread that begins sleeping after
// an advance() sleeps its whole period past it, so a test waits for a new thread's
// first sleep before it moves the clock for that thread.
class StepClock final : public base::Clock {
 public:
  uint64_t now_ms() const override;
  uint64_t steady_ms() const override;
  void sleep_for(std::chrono::milliseconds d) override;
  void advance(std::chrono::milliseconds d);
  int sleepers() const;
  uint64_t sleeps() const;
  // Sleeps begun by threads of that name.
  uint64_t sleeps_of(const std::string& thread_name) const;
  // Waits until a sleep begins after `seen` sleeps, or the timeout passes.
  bool await_sleep_after(uint64_t seen, std::chrono::milliseconds timeout);
  // Waits until a thread of that name begins a sleep after `seen` of its sleeps.
  bool await_sleep_of(const std::string& thread_name, uint64_t seen, std::chrono::milliseconds timeout);
  // Threads of that name that have begun a sleep on this clock (each counted once).
  uint64_t threads_of(const std::string& thread_name) const;
  // Waits until a thread of that name other than the `seen` ones that slept before has
  // begun its first sleep, or the timeout passes. Unlike await_sleep_of, a thread of the
  // same name that was already sleeping here (an ended application's) does not count.
  bool await_first_sleep_of(const std::string& thread_name, uint64_t seen, std::chrono::milliseconds timeout);
  // From now on every sleep returns at once, so the threads still sleeping on this clock
  // see their end (a test's last step: a clock is never freed under its sleepers).
  void release();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_ = 1'700'000'000'000ULL;
  uint64_t steady_ = 0;
  int sleepers_ = 0;
  uint64_t sleeps_ = 0;
  bool released_ = false;
  std::map<std::string, uint64_t> by_name_;
  std::map<std::string, std::set<uint64_t>> threads_by_name_;  // by thread_serial()
};

// The simulated machine and the bundle built from it.
struct SimMachine {
  std::shared_ptr<sim::SimAudio> audio;
  std::shared_ptr<platform::power::sim::SimPower> power = std::make_shared<platform::power::sim::SimPower>();
  // The user has allowed notifications.
  std::shared_ptr<platform::notify::sim::SimNotifications> notifier;
  std::shared_ptr<platform::workspace::sim::SimWorkspace> workspace =
      std::make_shared<platform::workspace::sim::SimWorkspace>();
  std::shared_ptr<platform::locale::sim::SimLocale> locale = std::make_shared<platform::locale::sim::SimLocale>();
  std::shared_ptr<base::Clock> clock_;
  macos::EncoderFactory encoder_factory;
  macos::ResamplerFactory resampler_factory;
  macos::CodecCheck codec_ready;  // none: the default factories' own check
  bool captures_other_apps = true;
  std::mutex refuse_mu;
  std::vector<std::string> refused;  // thread names that must not start
  pa::ObjectId mic = 0, speaker = 0;

  // A built-in microphone (authorized) and speaker at 48 kHz, this process as pid 100.
  void build_machine();
  // Installs the bundle (the clock: clock_, a fresh ManualClock when unset).
  bool install();
};

std::vector<float> sine(size_t n, double freq, double rate, double amp, size_t offset = 0);
std::vector<uint8_t> read_bytes(const std::filesystem::path& p);
using support::threads_named;
using support::tone;
// Waits (bounded) until the condition holds.
bool await_true(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(5));
// "00000000-0000-4000-8000-" and n in 12 digits.
std::string guid(int n);

}  // namespace engine_testing
