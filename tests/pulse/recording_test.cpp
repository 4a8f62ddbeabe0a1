// Real recordings through the capture engine on a private headless sound server: the
// microphone (a 440 Hz sine presented as a USB microphone) and a meeting application
// (1 kHz from "zoom") while another application plays (3 kHz), decoded back from the
// chunk files; the whole system; a lost microphone and a new default output; who uses
// the microphone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/pulse.hpp"
#include "base/json.hpp"
#include "engine/capture.hpp"
#include "engine/engine.hpp"
#include "engine/mac_audio.hpp"
#include "engine/platform.hpp"
#include "engine/testing/events.hpp"
#include "power/logind_power.hpp"
#include "support/dbus_mock.hpp"
#include "support/logind_mock.hpp"
#include "support/need.hpp"
#include "workspace/logind_workspace.hpp"
#include "support/pulse_server.hpp"
#include "support/recording_pcm.hpp"
#include "support/signal.hpp"

namespace {

using namespace std::chrono_literals;
using macos::engine;

using engine_testing::Events;

// A real sound server may be slow to route a new stream.
constexpr auto kServerBound = 20s;

using support::tone;

std::vector<float> slice(const std::vector<float>& v, double from_s, double to_s) {
  const size_t a = std::min(v.size(), size_t(from_s * 48000)), b = std::min(v.size(), size_t(to_s * 48000));
  return std::vector<float>(v.begin() + long(a), v.begin() + long(b));
}

class PulseRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    auto s = support::PulseServer::start();
    if (!s) TAMO_NEED_SERVICE("no headless sound server: " + s.error());
    server = std::move(*s);
    Events::get().clear();
    macos::Platform p;
    p.audio = platform::audio::make_pulse_audio({server->address()});
    audio = p.audio;
    ASSERT_TRUE(macos::install_platform(std::move(p)));
    dir = std::filesystem::temp_directory_path() / ("tamo-pulse-rec-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (server) engine("discard", {});
    // The engine's threads end before the folder goes and the next test makes it again:
    // a late chunk would otherwise land in the next test's recording.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (macos::LIVE_THREADS.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(macos::LIVE_THREADS.load(), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  base::json args(const base::json& source, int channels = 2) const {
    return base::json{{"meetingId", "00000000-0000-4000-8000-000000000001"},
                      {"dir", dir.string()},
                      {"sampleRate", 48000},
                      {"bitRate", 128000},
                      {"framesPerChunk", 47},
                      {"segment", 0},
                      {"startIndex", 0},
                      {"channels", channels},
                      {"systemAudio", true},
                      {"systemAudioOptional", false},
                      {"elapsedSeconds", 0},
                      {"source", source}};
  }

  // Every chunk of segment 0, joined and decoded.
  std::vector<std::vector<float>> decoded() const {
    auto pcm = support::decode_recording(dir);
    EXPECT_TRUE(pcm) << pcm.error();
    return pcm ? std::move(pcm->channels) : std::vector<std::vector<float>>{};
  }

  bool playing(const std::unique_ptr<support::Player>& p) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto obj = audio->process_object_for_pid(p->pid());
      if (obj && audio->process_running_output(*obj)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<support::PulseServer> server;
  std::shared_ptr<platform::audio::AudioSystem> audio;
  std::filesystem::path dir;
};

TEST_F(PulseRecording, MicrophoneLeftMeetingApplicationRightOthersLeftOut) {
  auto zoom = server->play("zoom", 1000);
  // Not 3 kHz: zoom's two tones together (1 and 2 kHz) come back with a faint 3 kHz of
  // their own, some 40 dB down, which is no sound of the other player's.
  auto other = server->play("firefox", 3300);
  ASSERT_TRUE(zoom && other);
  ASSERT_TRUE(playing(*zoom) && playing(*other));
  auto started = engine("start", args({{"kind", "apps"}, {"bundleIds", {"us.zoom.xos"}}}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->value("sourceMode", ""), "apps");
  std::this_thread::sleep_for(4s);
  // A second stream of the meeting application, started later, is in too.
  auto zoom2 = server->play("zoom", 2000);
  ASSERT_TRUE(zoom2);
  ASSERT_TRUE(Events::get().wait([](const base::json& e) { return e.value("note", "") == "source_changed"; },
                                 kServerBound));
  // The server may hold a new monitor's sound back for a second or two.
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(engine("stop", {}));

  auto planes = decoded();
  ASSERT_EQ(planes.size(), 2u);
  const auto& left = planes[0];
  const auto& right = planes[1];
  // The test server's microphone may hand over its first sound a second or two late (it is
  // silent until then), and a new stream's sound may come late too, so the file is read in
  // half seconds: the microphone alone on the left, zoom's tones and never the other
  // player's on the right.
  ASSERT_GT(right.size(), size_t(6 * 48000));
  const double seconds = double(right.size()) / 48000;
  double mic_from = 0.5;
  while (mic_from < 3.5 && tone(slice(left, mic_from, mic_from + 0.5), 440, 48000) < 0.02) mic_from += 0.5;
  double best_1k = 0, best_2k_late = 0;
  for (double t = 0.5; t + 0.5 <= seconds; t += 0.5) {
    SCOPED_TRACE(t);
    auto l = slice(left, t, t + 0.5), r = slice(right, t, t + 0.5);
    if (t >= mic_from) {
      EXPECT_GT(tone(l, 440, 48000), 0.02);
    }
    EXPECT_LT(tone(l, 1000, 48000), 0.002);
    EXPECT_LT(tone(r, 3300, 48000), 0.002);
    EXPECT_LT(tone(r, 440, 48000), 0.002);
    best_1k = std::max(best_1k, tone(r, 1000, 48000));
    if (t >= seconds - 3) best_2k_late = std::max(best_2k_late, tone(r, 2000, 48000));
  }
  EXPECT_GT(best_1k, 0.02);
  EXPECT_GT(best_2k_late, 0.02);  // the later stream is in
}

TEST_F(PulseRecording, WholeSystemHearsEveryApplication) {
  auto zoom = server->play("zoom", 1000);
  auto other = server->play("firefox", 3000);
  ASSERT_TRUE(zoom && other);
  ASSERT_TRUE(playing(*zoom) && playing(*other));
  auto started = engine("start", args({{"kind", "all"}}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->value("sourceMode", ""), "all");
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(engine("stop", {}));
  auto planes = decoded();
  ASSERT_EQ(planes.size(), 2u);
  ASSERT_GT(planes[1].size(), size_t(5 * 48000));
  auto r = slice(planes[1], 0.5, 2);
  EXPECT_GT(tone(r, 1000, 48000), 0.02);
  EXPECT_GT(tone(r, 3000, 48000), 0.02);
  // The test server's microphone may hand over its first sound a second or two late (on a
  // loaded machine later still; it is silent until then): it is read from there.
  double mic_from = 0.5;
  while (mic_from < 3.5 && tone(slice(planes[0], mic_from, mic_from + 0.5), 440, 48000) < 0.02) mic_from += 0.5;
  auto l = slice(planes[0], mic_from, mic_from + 1.5);
  EXPECT_GT(tone(l, 440, 48000), 0.02);
  EXPECT_LT(tone(l, 1000, 48000), 0.002);
}

TEST_F(PulseRecording, LostMicrophoneRebuildsAndANewDefaultOutputRebuildsTheSystemTap) {
  base::json a = args({{"kind", "all"}});
  a["inputId"] = "tamo_mic";
  auto started = engine("start", a);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->value("inputName", ""), "USB Microphone");

  ASSERT_TRUE(server->pactl({"set-default-sink", "tamo_headset"}));
  ASSERT_TRUE(Events::get().wait([](const base::json& e) {
    return e.value("note", "") == "output_changed" && e.value("sourceMode", "") == "all";
  }, kServerBound));

  auto unloaded = server->unload_module("module-remap-source");
  ASSERT_TRUE(unloaded) << unloaded.error();
  ASSERT_TRUE(Events::get().wait(Events::type("rebuild"), kServerBound));
  EXPECT_FALSE(macos::is_recording());
  // The restart falls back to the default input.
  a["segment"] = 1;
  auto again = engine("start", a);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->value("inputFallback", false), true);
  ASSERT_TRUE(engine("stop", {}));
}

TEST_F(PulseRecording, MicrophoneUsersAreOtherApplicationsOnARealMicrophone) {
  auto zoom = server->record("zoom", "tamo_mic");
  auto on_sine = server->record("slack", "tamo_sine");
  auto on_monitor = server->record("firefox", "tamo_speakers.monitor");
  ASSERT_TRUE(zoom && on_sine && on_monitor);
  auto ours = engine("start", args({{"kind", "room"}}, 1));
  ASSERT_TRUE(ours) << ours.error();
  std::vector<std::string> users;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    users = mac_audio::mic_users();
    if (!users.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(users, std::vector<std::string>{"us.zoom.xos"});
  ASSERT_TRUE(engine("stop", {}));
}

// The recording holds logind's idle inhibitor and, through the engine's will-sleep
// observer, its sleep delay lock; a sleep notice ends the recording as "interrupted"
// before the lock is let go.
class LogindRecording : public PulseRecording {
 protected:
  void SetUp() override {
    PulseRecording::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto b = support::logind::start();
    if (!b) TAMO_NEED_SERVICE(b.error());
    bus = std::move(*b);
    workspace = std::make_shared<platform::workspace::LogindWorkspace>(bus->address());
    macos::Platform p;
    p.audio = audio;
    p.power = std::make_shared<platform::power::LogindPower>(bus->address(), "none");
    p.workspace = workspace;
    ASSERT_TRUE(macos::install_platform(std::move(p)));
  }
  std::vector<std::string> inhibitors() {
    std::vector<std::string> out;
    for (const auto& i : support::logind::inhibitors(*bus)) out.push_back(i.what + "/" + i.mode);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<support::DbusMock> bus;
  std::shared_ptr<platform::workspace::LogindWorkspace> workspace;
};

TEST_F(LogindRecording, IdleInhibitedWhileRecordingAndSleepInterrupts) {
  auto started = engine("start", args({{"kind", "room"}}, 1));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(inhibitors(), (std::vector<std::string>{"idle/block", "sleep/delay"}));
  ASSERT_TRUE(engine("stop", {}));
  const auto released = std::chrono::steady_clock::now() + 5s;
  while (inhibitors() != std::vector<std::string>{"sleep/delay"} && std::chrono::steady_clock::now() < released)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(inhibitors(), std::vector<std::string>{"sleep/delay"});  // the observer stays

  ASSERT_TRUE(engine("start", args({{"kind", "room"}}, 1)));
  auto r = support::logind::prepare_for_sleep(*bus, true);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(Events::get().wait([](const base::json& e) {
    return e.value("type", "") == "interrupted" && e.value("reason", "") == "sleep";
  }, kServerBound));
  EXPECT_FALSE(macos::is_recording());
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (workspace->holds_delay_lock() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(workspace->holds_delay_lock());
  while (!inhibitors().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(inhibitors().empty());
}

TEST_F(PulseRecording, WithoutABusThereIsNoInhibitorAndNoError) {
  macos::Platform p;
  p.audio = audio;
  p.power = std::make_shared<platform::power::LogindPower>("unix:path=/nonexistent/tamo-no-bus", "none");
  p.workspace = std::make_shared<platform::workspace::LogindWorkspace>("unix:path=/nonexistent/tamo-no-bus");
  ASSERT_TRUE(macos::install_platform(std::move(p)));
  auto started = engine("start", args({{"kind", "room"}}, 1));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(engine("stop", {}));
}

}  // namespace
