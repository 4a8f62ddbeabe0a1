// Shared pieces of the engine's tests: an event recorder behind the one process-wide
// sink, a fixture on the simulated machine of engine/testing, start arguments and
// libavcodec's decoder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/json.hpp"
#include "codec/testing/adts_decode.hpp"
#include "engine/engine.hpp"
#include "engine/testing/sim_machine.hpp"

namespace engine_test {

using namespace engine_testing;
using namespace std::chrono_literals;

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

using codec::testing::decode_adts;

// Installs a fresh simulated machine (a built-in microphone and speaker) for each test.
class EngineTest : public ::testing::Test, public SimMachine {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    Events::get().clear();
    build_machine();
    dir = std::filesystem::temp_directory_path() /
          ("tamo-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    if (!manual_clock) clock_ = std::make_shared<base::ManualClock>();
    ASSERT_TRUE(SimMachine::install());
  }

  void install() { ASSERT_TRUE(SimMachine::install()); }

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

  bool manual_clock = false;
  std::filesystem::path dir;
};

}  // namespace engine_test
