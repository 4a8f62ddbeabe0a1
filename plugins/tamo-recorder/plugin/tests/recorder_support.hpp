// The recorder plugin's test fixture: a headless application with only the recorder
// plugin and a window "main", the real capture engine on the simulated machine with a
// manual clock, the loopback recording service as the configured one, page calls from
// the web application's origin, and the events the plugin emits.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "engine/capture.hpp"
#include "engine/engine.hpp"
#include "engine/testing/sim_machine.hpp"
#include "recorder_app.hpp"
#include "shell/headless.hpp"
#include "support/recording_service.hpp"
#include "tamo_recorder/native.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

namespace rectest {

using namespace engine_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using recorder_core::manifest::Manifest;
using recorder_core::manifest::State;

inline constexpr const char* kEmitter = "tamo-rec-emit";
inline constexpr const char* kUploader = "tamo-uploader";

// The process's data folder and the loopback recording service, set before any thread.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tamo-recorder-test-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    service() = new support::RecordingService();
    base::Endpoints e = base::build_endpoints();
    e.app_host = "app.tamo.example";
    e.recording_base_url = service()->recording_base();
    e.public_api_base = service()->api_base();
    base::set_endpoints_for_tests(e);
    av_log_set_level(AV_LOG_QUIET);
  }
  void TearDown() override {
    // Stopped before the program ends: its servers' workers would otherwise still answer
    // while the exit tears down what they use.
    delete service();
    service() = nullptr;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static support::RecordingService*& service() {
    static support::RecordingService* s = nullptr;
    return s;
  }

 private:
  fs::path root_;
};

inline ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

inline std::string unique_identifier() {
  static std::atomic<int> n{0};
  return "example.tamo.rec" + std::to_string(::getpid()) + "x" + std::to_string(n++);
}

// Events the application emitted, by name, in order.
struct Emitted {
  std::mutex mu;
  std::vector<std::pair<std::string, base::json>> list;
  void add(std::string name, const std::string& payload) {
    std::lock_guard l(mu);
    list.emplace_back(std::move(name), base::json::parse(payload));
  }
  std::vector<base::json> of(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<base::json> out;
    for (auto& [n, p] : list)
      if (n == name) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard l(mu);
    list.clear();
  }
};

class RecorderTest : public ::testing::Test, public SimMachine {
 protected:
  void SetUp() override {
    Environment::service()->reset();
    build_machine();
    clock = std::make_shared<StepClock>();
    clock_ = clock;
    ASSERT_TRUE(SimMachine::install());
    identifier = unique_identifier();
    launch();
  }

  void TearDown() override {
    (void)macos::engine("discard", base::json::object());
    app_.reset();
    // The emitter, the uploader and any restart sleep on this clock: let them see the end.
    // A thread between two sleeps is not a sleeper, so the end is told by the threads:
    // none may outlive the test into the next one's machine.
    clock->release();
    EXPECT_TRUE(await_true([] { return background_threads() == 0; }, 10s))
        << background_threads() << " background threads still run";
    // Taken under the clock's lock, after the threads ended: whatever they did with the
    // clock comes before the clock is let go.
    EXPECT_EQ(clock->sleepers(), 0);
  }

  // The engine's threads and the plugin's own that are still running.
  static size_t background_threads() {
    size_t n = size_t(std::max(macos::LIVE_THREADS.load(), 0));
    for (const char* name : {kEmitter, kUploader, "tamo-upload-act", "tamo-rec-retry"}) n += threads_named(name);
    return n;
  }

  // Builds and runs the application (again, on the same data folder after a relaunch).
  void launch() {
    const auto emitters = clock->threads_of(kEmitter);
    const auto uploaders = clock->threads_of(kUploader);
    app_ = std::make_unique<shell::headless::AppThread>(recorder_builder, context(identifier));
    ASSERT_TRUE(app_->built().has_value());
    ASSERT_TRUE(app_->backend().wait_until_running());
    // The new emitter and uploader are both in their first sleep, so the next pass() is
    // the emitter's first and an advance of a second wakes the uploader. (A sleep begun
    // after an advance would end only a whole period past it. The threads of an ended
    // application, still asleep or back asleep, are told apart from the new ones.)
    ASSERT_TRUE(clock->await_first_sleep_of(kEmitter, emitters, 10s));
    ASSERT_TRUE(clock->await_first_sleep_of(kUploader, uploaders, 10s));
    emitted = std::make_shared<Emitted>();
    for (const char* ev : {"tamo-recorder://state", "tamo-recorder://monitor"}) {
      app().listen(ev, [e = emitted, name = std::string(ev)](const std::string& p) { e->add(name, p); });
    }
  }

  void relaunch() {
    app_.reset();
    launch();
  }

  shell::AppHandle app() { return app_->handle(); }
  tamo_recorder::Recorder& rec() { return *tamo_recorder::rec(app()); }
  fs::path root() const { return fs::path(std::getenv("XDG_DATA_HOME")) / identifier / "recordings"; }
  fs::path dir(const std::string& id) const { return root() / id; }

  // A page call from the web application in window "main".
  shell::bridge::Reply call(const std::string& cmd, const base::json& args = base::json::object()) {
    return app_->backend().page_call("main", "tamo-recorder|" + cmd, args, kOrigin).get();
  }
  // The word of a refused call, or "ok".
  std::string word(const shell::bridge::Reply& r) {
    if (r.ok) return "ok";
    if (r.value.is_object() && r.value.contains("error") && r.value["error"].is_string()) return r.value["error"];
    return r.value.dump();
  }

  static std::string token(const std::string& id, std::uint64_t expiry = 1'800'000'000'000ULL) {
    return support::RecordingService::make_token(id, expiry);
  }
  base::json start_args(const std::string& id) const {
    return base::json{{"meetingId", id},
                      {"workerUrl", Environment::service()->recording_base()},
                      {"uploadToken", token(id)},
                      {"quality", "voice"},
                      {"wifiOnly", false}};
  }

  template <class F>
  auto with_inner(F fn) {
    std::lock_guard l(rec().inner_mu);
    return fn(rec().inner);
  }
  std::optional<Manifest> manifest(const std::string& id) {
    return with_inner([&](tamo_recorder::Inner& in) -> std::optional<Manifest> {
      auto it = in.manifests.find(id);
      if (it == in.manifests.end()) return std::nullopt;
      return it->second;
    });
  }
  std::size_t chunks_of(const std::string& id) {
    auto m = manifest(id);
    std::size_t n = 0;
    if (m)
      for (const auto& s : m->sections) n += s.chunks.size();
    return n;
  }

  // Microphone sound until the engine has written `count` more chunks of a voice
  // recording (each about 10 s, some 470 buffers of 1024 frames at 48 kHz, plus the
  // encoder's delay), recorded in the manifest.
  void feed_chunks(const std::string& id, std::size_t count) {
    const std::size_t target = chunks_of(id) + count;
    const std::size_t first = fed_;
    const std::size_t expected = first + 470 * count;
    while (chunks_of(id) < target && fed_ < expected + 400) {
      for (int k = 0; k < 20; ++k) {
        ASSERT_EQ(audio->feed_default_input({sine(1024, 440, 48000, 0.3, fed_ * 1024)}), 1u);
        ++fed_;
      }
      // Past the expected length, give the encoder time before feeding more.
      if (fed_ >= expected) await_true([&] { return chunks_of(id) >= target; }, 50ms);
    }
    ASSERT_TRUE(await_true([&] { return chunks_of(id) >= target; }, 20s)) << chunks_of(id);
  }

  // One pass of the emitter: the clock moves on by its period and the emitter has gone
  // back to sleep.
  void pass() {
    const auto seen = clock->sleeps_of(kEmitter);
    clock->advance(500ms);
    ASSERT_TRUE(clock->await_sleep_of(kEmitter, seen, 10s));
    main_loop_turned();
  }

  // What was posted to the main thread so far (the events to native listeners) has run.
  void main_loop_turned() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    ASSERT_TRUE(app().run_on_main_thread([done] { done->set_value(); }));
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  }

  std::shared_ptr<StepClock> clock;
  std::string identifier;
  std::unique_ptr<shell::headless::AppThread> app_;
  std::shared_ptr<Emitted> emitted;
  std::size_t fed_ = 0;
};

}  // namespace rectest
