// Shared pieces of the engine's tests: an event recorder behind the one process-wide
// sink; a fixture that installs the simulated audio system, power, notifications,
// workspace and locale; start arguments; libavcodec's decoder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/sim.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "codec/testing/adts_decode.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "locale/sim.hpp"
#include "notify/sim.hpp"
#include "power/sim.hpp"
#include "workspace/sim.hpp"

namespace engine_test {

namespace pa = platform::audio;
namespace sim = platform::audio::sim;
using namespace std::chrono_literals;

// A manual clock that also counts the sleeps begun on it, so a test can tell that a
// sleeper woke, did its work and went back to sleep.
class StepClock final : public base::Clock {
 public:
  uint64_t now_ms() const override {
    std::lock_guard l(mu_);
    return now_;
  }
  uint64_t steady_ms() const override {
    std::lock_guard l(mu_);
    return steady_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock l(mu_);
    const uint64_t wake = steady_ + static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
    ++sleeps_;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(l, [&] { return steady_ >= wake; });
    --sleepers_;
  }
  void advance(std::chrono::milliseconds d) {
    {
      std::lock_guard l(mu_);
      now_ += static_cast<uint64_t>(d.count());
      steady_ += static_cast<uint64_t>(d.count());
    }
    cv_.notify_all();
  }
  int sleepers() const {
    std::lock_guard l(mu_);
    return sleepers_;
  }
  uint64_t sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }
  // Waits until a sleep begins after `seen` sleeps, or the timeout passes.
  bool await_sleep_after(uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return sleeps_ > seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t now_ = 1'700'000'000'000ULL;
  uint64_t steady_ = 0;
  int sleepers_ = 0;
  uint64_t sleeps_ = 0;
};

// Every event the engine emits, in order. The sink is installed once per process.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::json> list;

  static Events& get() {
    static Events* e = [] {
      auto* ev = new Events;
      recorder_core::macos::set_emitter([ev](const base::json& j) {
        {
          std::lock_guard l(ev->mu);
          ev->list.push_back(j);
        }
        ev->cv.notify_all();
      });
      return ev;
    }();
    return *e;
  }
  void clear() {
    std::lock_guard l(mu);
    list.clear();
  }
  std::vector<base::json> of(std::string_view type) {
    std::lock_guard l(mu);
    std::vector<base::json> out;
    for (auto& e : list)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  // Waits until `count` events of the type have arrived.
  bool wait(std::string_view type, size_t count = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, [&] {
      size_t n = 0;
      for (auto& e : list) n += e.value("type", "") == type;
      return n >= count;
    });
  }
};

inline std::vector<float> sine(size_t n, double freq, double rate, double amp, size_t offset = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * double(i + offset) / rate));
  return v;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

using codec::testing::decode_adts;

// Energy of one frequency in a signal (Goertzel), normalised by length.
inline double tone(const std::vector<float>& x, double freq, double rate) {
  const double w = 2 * std::numbers::pi * freq / rate;
  const double k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double p = s1 * s1 + s2 * s2 - k * s1 * s2;
  return std::sqrt(std::max(p, 0.0)) / double(std::max<size_t>(x.size(), 1));
}

// Live threads of this process with the name.
inline size_t threads_named(std::string_view name) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

// Waits (bounded) until the condition holds.
inline bool await_true(const std::function<bool()>& cond, std::chrono::milliseconds bound = 5s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::string guid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Installs a fresh simulated machine (a built-in microphone and speaker) for each test.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    Events::get().clear();
    audio = std::make_shared<sim::SimAudio>();
    audio->set_mic_authorization(pa::MicAuthorization::authorized);
    mic = audio->add_device(sim::microphone("mic-builtin", "Built-in Microphone", 48000));
    speaker = audio->add_device(sim::speaker("spk-builtin", "Built-in Speaker", 48000));
    audio->set_default_input(mic);
    audio->set_default_output(speaker);
    audio->set_default_system_output(speaker);
    audio->set_self_pid(100);
    dir = std::filesystem::temp_directory_path() /
          ("tamo-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    if (!manual_clock) clock_ = std::make_shared<base::ManualClock>();
    install();
  }

  void install() {
    macos::Platform p;
    p.audio = audio;
    p.power = power;
    p.notifier = notifier;
    p.workspace = workspace;
    p.locale = locale;
    p.clock = clock_;
    p.make_encoder = encoder_factory;
    p.make_resampler = resampler_factory;
    p.refuse_thread = [this](std::string_view name) {
      std::lock_guard l(refuse_mu);
      return std::find(refused.begin(), refused.end(), std::string(name)) != refused.end();
    };
    ASSERT_TRUE(macos::install_platform(std::move(p)));
  }

  void TearDown() override {
    macos::engine("discard", {});
    EXPECT_TRUE(audio->violations().empty()) << base::json(audio->violations()).dump();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static int& counter() {
    static int c = 0;
    return c;
  }

  base::json args(std::string id = guid(1)) const {
    return base::json{{"meetingId", id},          {"dir", dir.string()},   {"sampleRate", 48000},
                      {"bitRate", 96000},         {"framesPerChunk", 469}, {"segment", 0},
                      {"startIndex", 0},          {"channels", 1},         {"systemAudio", false},
                      {"systemAudioOptional", false}, {"elapsedSeconds", 0}};
  }

  std::vector<std::filesystem::path> chunk_files() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<sim::SimAudio> audio;
  std::shared_ptr<platform::power::sim::SimPower> power = std::make_shared<platform::power::sim::SimPower>();
  // The user has allowed notifications.
  std::shared_ptr<platform::notify::sim::SimNotifications> notifier = [] {
    auto n = std::make_shared<platform::notify::sim::SimNotifications>();
    n->set_authorization(platform::notify::Authorization::authorized);
    return n;
  }();
  std::shared_ptr<platform::workspace::sim::SimWorkspace> workspace =
      std::make_shared<platform::workspace::sim::SimWorkspace>();
  std::shared_ptr<platform::locale::sim::SimLocale> locale = std::make_shared<platform::locale::sim::SimLocale>();
  std::shared_ptr<base::Clock> clock_;
  bool manual_clock = false;
  macos::EncoderFactory encoder_factory;
  macos::ResamplerFactory resampler_factory;
  std::mutex refuse_mu;
  std::vector<std::string> refused;
  pa::ObjectId mic = 0, speaker = 0;
  std::filesystem::path dir;
};

}  // namespace engine_test
