// Shared pieces of the engine's tests: a fixture on the simulated machine and the event
// recorder of engine/testing, start arguments and libavcodec's decoder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/json.hpp"
#include "codec/testing/adts_decode.hpp"
#include "engine/engine.hpp"
#include "engine/testing/events.hpp"
#include "engine/testing/sim_machine.hpp"

namespace engine_test {

using namespace engine_testing;
using namespace std::chrono_literals;

using codec::testing::decode_adts;

// Installs a fresh simulated machine (a built-in microphone and speaker) for each test.
class EngineTest : public ::testing::Test, public SimMachine {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    // The recorder is one object for the whole process and would otherwise still hold the events
    // of the previous test.
    Events::get().clear();
    build_machine();
    // The pid keeps parallel test processes apart, the counter keeps the tests within one process
    // apart.
    dir = std::filesystem::temp_directory_path() /
          ("tamo-engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir);
    // A fixture that sets manual_clock before this runs can supply a clock of its own; if it
    // supplies none, install() makes a ManualClock.
    if (!manual_clock) clock_ = std::make_shared<base::ManualClock>();
    ASSERT_TRUE(SimMachine::install());
  }

  // Hands changed members to the engine with the same devices. It fails while a capture runs.
  void install() { ASSERT_TRUE(SimMachine::install()); }

  void TearDown() override {
    // Ends a capture left running before its directory is removed, and before the violations are
    // read.
    macos::engine("discard", {});
    EXPECT_TRUE(audio->violations().empty()) << base::json(audio->violations()).dump();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  static int& counter() {
    static int c = 0;
    return c;
  }

  // A complete set that start accepts; tests change or erase single fields.
  base::json args(std::string id = guid(1)) const {
    return base::json{{"meetingId", id},          {"dir", dir.string()},   {"sampleRate", 48000},
                      {"bitRate", 96000},         {"framesPerChunk", 469}, {"segment", 0},
                      {"startIndex", 0},          {"channels", 1},         {"systemAudio", false},
                      {"systemAudioOptional", false}, {"elapsedSeconds", 0}};
  }

  std::vector<std::filesystem::path> chunk_files() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
    // Directory iteration has no defined order.
    std::sort(out.begin(), out.end());
    return out;
  }

  bool manual_clock = false;
  std::filesystem::path dir;
};

}  // namespace engine_test
