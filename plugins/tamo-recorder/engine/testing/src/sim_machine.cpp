/*
 * Provides the simulated machine that engine tests run on: a stepped clock, a set of fake audio
 * devices, and helpers for test signals, files and waiting. build_machine creates the devices and
 * install hands them to the engine as one platform, so build_machine has to run first. Threads
 * sleeping on StepClock block until a test advances or releases it. One mutex guards its two times
 * and its counters, and one condition variable wakes both the sleepers and the tests that wait for
 * a sleep to begin.
 */
#include "engine/testing/sim_machine.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <numbers>
#include <thread>

namespace engine_testing {

namespace {

std::string thread_name() {
  char buf[32] = {};
  // An unreadable name becomes the empty string, so such threads are counted together under the
  // empty key.
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

// A number of the calling thread's own, never given to another thread of the process
// (thread ids are: a thread's id is reused once it ended).
uint64_t thread_serial() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t mine = next.fetch_add(1);
  return mine;
}

}  // namespace

uint64_t StepClock::now_ms() const {
  std::lock_guard l(mu_);
  return now_;
}

uint64_t StepClock::steady_ms() const {
  std::lock_guard l(mu_);
  return steady_;
}

void StepClock::sleep_for(std::chrono::milliseconds d) {
  const std::string name = thread_name();
  std::unique_lock l(mu_);
  // A negative duration counts as zero and returns at once. With steady_ at 500, a sleep of 200
  // wakes at 700: advance(150) leaves it blocked at 650, a further advance(50) ends it.
  const uint64_t wake = steady_ + static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
  ++sleeps_;
  ++by_name_[name];
  threads_by_name_[name].insert(thread_serial());
  ++sleepers_;
  // The mutex is held from computing wake until the wait releases it, so a test woken here cannot
  // advance the clock before this sleeper is waiting.
  cv_.notify_all();
  cv_.wait(l, [&] { return released_ || steady_ >= wake; });
  --sleepers_;
}

void StepClock::release() {
  {
    std::lock_guard l(mu_);
    // Sleeps begun after this return at once, though they are still counted.
    released_ = true;
  }
  cv_.notify_all();
}

void StepClock::advance(std::chrono::milliseconds d) {
  {
    std::lock_guard l(mu_);
    now_ += static_cast<uint64_t>(d.count());
    steady_ += static_cast<uint64_t>(d.count());
  }
  cv_.notify_all();
}

int StepClock::sleepers() const {
  std::lock_guard l(mu_);
  // A woken thread is subtracted once it has the mutex again, so right after advance() the count
  // may still include it.
  return sleepers_;
}

uint64_t StepClock::sleeps() const {
  std::lock_guard l(mu_);
  return sleeps_;
}

uint64_t StepClock::sleeps_of(const std::string& thread_name) const {
  std::lock_guard l(mu_);
  auto it = by_name_.find(thread_name);
  return it == by_name_.end() ? 0 : it->second;
}

bool StepClock::await_sleep_after(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // Pass a count read earlier from sleeps(): a sleep begun between that read and this call
  // satisfies the wait at once. The timeout runs in real time.
  return cv_.wait_for(l, timeout, [&] { return sleeps_ > seen; });
}

bool StepClock::await_sleep_of(const std::string& thread_name, uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    auto it = by_name_.find(thread_name);
    return it != by_name_.end() && it->second > seen;
  });
}

uint64_t StepClock::threads_of(const std::string& thread_name) const {
  std::lock_guard l(mu_);
  auto it = threads_by_name_.find(thread_name);
  return it == threads_by_name_.end() ? 0 : it->second.size();
}

bool StepClock::await_first_sleep_of(const std::string& thread_name, uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    auto it = threads_by_name_.find(thread_name);
    // The set holds one serial per thread, so repeated sleeps of a known thread do not end this
    // wait; a restarted thread of the same name does.
    return it != threads_by_name_.end() && it->second.size() > seen;
  });
}

void SimMachine::build_machine() {
  audio = std::make_shared<sim::SimAudio>();
  audio->set_mic_authorization(pa::MicAuthorization::authorized);
  mic = audio->add_device(sim::microphone("mic-builtin", "Built-in Microphone", 48000));
  speaker = audio->add_device(sim::speaker("spk-builtin", "Built-in Speaker", 48000));
  audio->set_default_input(mic);
  audio->set_default_output(speaker);
  audio->set_default_system_output(speaker);
  audio->set_self_pid(100);
  // A notifier set beforehand is kept with its own authorization.
  if (!notifier) {
    notifier = std::make_shared<platform::notify::sim::SimNotifications>();
    notifier->set_authorization(platform::notify::Authorization::authorized);
  }
}

bool SimMachine::install() {
  if (!clock_) clock_ = std::make_shared<base::ManualClock>();
  macos::Platform p;
  p.audio = audio;
  p.power = power;
  p.notifier = notifier;
  p.workspace = workspace;
  p.locale = locale;
  p.clock = clock_;
  p.make_encoder = encoder_factory;
  p.make_resampler = resampler_factory;
  p.codec_ready = codec_ready;
  p.captures_other_apps = captures_other_apps;
  // Reads the list at each call, so tests can change it without installing again. The lambda keeps
  // a pointer to this machine.
  p.refuse_thread = [this](std::string_view name) {
    std::lock_guard l(refuse_mu);
    return std::find(refused.begin(), refused.end(), std::string(name)) != refused.end();
  };
  return macos::install_platform(std::move(p));
}

// offset continues the phase: a block of 480 samples followed by one with offset 480 joins without
// a jump.
std::vector<float> sine(size_t n, double freq, double rate, double amp, size_t offset) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * double(i + offset) / rate));
  return v;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool await_true(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline, so it gets one try even with a bound of zero.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string guid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

}  // namespace engine_testing
