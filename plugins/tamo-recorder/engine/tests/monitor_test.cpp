// The microphone level test over the simulated audio system and a manual clock: its
// level events, its end events (stopped, timeout, device lost, silent device), two
// starts in a row and the refusals.
#include "engine/monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/sim.hpp"
#include "base/time.hpp"
#include "engine/capture.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "engine/testing/events.hpp"

namespace {

namespace pa = platform::audio;
namespace sim = platform::audio::sim;
using namespace std::chrono_literals;

using engine_testing::Events;

// The level test's events are the "monitor" ones: its end events and its level reports.
bool is_end(const base::json& e) { return Events::type("monitor")(e) && e.contains("ended"); }
// Level reports and end events share the type "monitor" and are told apart by the key they carry,
// so a test can ask for one kind without the other.
bool is_level(const base::json& e) { return Events::type("monitor")(e) && e.contains("level"); }

// `frames` samples of a constant value on each channel.
std::vector<std::vector<float>> buffer(std::vector<float> per_channel, size_t frames = 1024) {
  // The outer vector holds one entry per channel and the inner one the samples: buffer({0.02f,
  // 0.0f}) is two channels of 1024 frames. With frames = 0 the channels are there but empty.
  std::vector<std::vector<float>> out;
  for (float v : per_channel) out.emplace_back(frames, v);
  return out;
}

// Tests compare this object as a whole, so an end event with an extra key or another reason fails
// them.
base::json ended(const char* reason) { return {{"ended", true}, {"reason", reason}, {"type", "monitor"}}; }

// Polls `pred` until it holds or `bound` has passed. The bound runs on the real steady clock,
// since the manual clock stands still while a test waits. The predicate is looked at before the
// deadline, so it gets at least one try.
template <class F>
bool await(F&& pred, std::chrono::milliseconds bound = 5s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each test gets its own simulated audio system and manual clock, but the level test's generation,
// thread count and recorded events are shared by the whole process. A test must therefore leave no
// level test, recording or thread behind, which TearDown sees to.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    Events::get();
    audio = std::make_shared<sim::SimAudio>();
    clock = std::make_shared<base::ManualClock>();
    mic = audio->add_device(sim::microphone("BuiltInMicrophoneDevice", "MacBook Microphone"));
    audio->set_default_input(mic);
    macos::Platform p;
    p.audio = audio;
    p.clock = clock;
    // `refused` is read when a thread is about to start, not here, so a test can set it after
    // SetUp. The lambda holds `this`, so it must not be called once the fixture is gone.
    p.refuse_thread = [this](std::string_view name) { return refused == name; };
    // A fatal failure here makes gtest skip the test body, so no test runs on the platform of an
    // earlier one.
    ASSERT_TRUE(macos::install_platform(std::move(p)));
    Events::get().clear();
  }

  // Ends whatever the test left running, then moves the clock until the threads are gone. Both
  // calls are made even when nothing runs; their answers are not looked at.
  void TearDown() override {
    macos::monitor_stop(base::json::object());
    macos::engine("discard", base::json::object());
    // Let every thread that still sleeps on this clock look again and end. A thread
    // between two sleeps is not a sleeper, so the end is told by the threads' count.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // One advance is not enough: a thread that was between two sleeps when the clock moved goes to
    // sleep afterwards and needs another one. The 10 s of real time keep a stuck thread from
    // hanging the run.
    while (macos::LIVE_THREADS.load() > 0 && std::chrono::steady_clock::now() < until) {
      clock->advance(std::chrono::milliseconds(macos::MONITOR_CHECK_MS));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(macos::LIVE_THREADS.load(), 0);
    // With no live thread left, a remaining sleeper would mean that the clock's own count is off.
    EXPECT_EQ(clock->sleepers(), 0);
    EXPECT_TRUE(audio->violations().empty());
  }

  // Starts a level test and returns only when its thread sleeps on the clock. Without that wait,
  // an advance right after the start could come before the thread's first sleep, and the checks
  // would fall at other times than the test expects.
  recorder_core::macos::CommandResult start(base::json args = base::json::object()) {
    // Threads of earlier level tests sleep until the clock moves, so the new thread is
    // asleep once the count has grown by one.
    const int before = clock->sleepers();
    auto r = macos::monitor_start(args);
    // A refused start leaves no new thread to wait for, so the answer is passed on at once.
    if (r) {
      EXPECT_TRUE(await([&] { return clock->sleepers() == before + 1; }));
    }
    return r;
  }

  // One check of the checking thread: advances the clock by one period and waits until
  // the thread has looked (and sleeps again) or the level test has ended.
  void tick() {
    // Both counts are taken before the clock moves. Taken afterwards, they could already include
    // the check being waited for, and the wait would run into its bound.
    const auto checks = macos::MONITOR_CHECKS.load();
    const auto ended_before = Events::get().where(is_end).size();
    clock->advance(std::chrono::milliseconds(macos::MONITOR_CHECK_MS));
    // A grown check count alone is not enough: the thread must also be asleep again, or the next
    // advance could miss it. An ended test never sleeps again, hence the other way out. A failed
    // assertion leaves only tick(), not the calling test.
    ASSERT_TRUE(await([&] {
      return Events::get().where(is_end).size() > ended_before ||
             (macos::MONITOR_CHECKS.load() > checks && clock->sleepers() >= 1);
    }));
  }

  size_t running_engines() {
    size_t n = 0;
    // Engines can stay listed after they were stopped, so the running ones are counted instead of
    // taking the size of the list.
    for (auto& e : audio->mic_engines())
      if (e.running) ++n;
    return n;
  }

  // Shared with the installed platform, so a change a test makes here is seen by the code under
  // test.
  std::shared_ptr<sim::SimAudio> audio;
  // Moves only when a test advances it; time limits and report intervals are therefore exact,
  // however slow the machine is.
  std::shared_ptr<base::ManualClock> clock;
  pa::ObjectId mic = 0;
  // Name of the thread that the platform shall refuse to start.
  std::string refused;
};

TEST(MonitorLevel, RmsToLevel) {
  struct Case {
    double rms;
    double level;
  };
  // The expected values fit a decibel scale from -50 dB (0.0) to 0 dB (1.0), clamped at both ends.
  // An RMS of 0.1 is -20 dB, and (50 - 20) / 50 = 0.6; 0.5 is about -6.02 dB, giving 0.8796, which
  // is rounded to 0.88. Zero has no logarithm and must still yield 0.0.
  for (auto c : {Case{1.0, 1.0}, Case{2.0, 1.0}, Case{0.1, 0.6}, Case{0.01, 0.2}, Case{0.001, 0.0},
                 Case{0.0001, 0.0}, Case{0.0, 0.0}, Case{0.00316227766, 0.0}, Case{0.0316227766, 0.4},
                 Case{0.5, 0.88}}) {
    EXPECT_DOUBLE_EQ(macos::monitor_level(c.rms), c.level) << "rms " << c.rms;
  }
}

TEST_F(Monitor, LevelEventsFollowTheBuffersAtMostEvery100ms) {
  ASSERT_TRUE(start(base::json{{"inputId", nullptr}}));
  EXPECT_TRUE(macos::monitor_running());
  ASSERT_EQ(audio->mic_engines().size(), 1u);
  const auto eng = audio->mic_engines()[0];
  EXPECT_TRUE(eng.running);
  EXPECT_EQ(eng.tap_buffer_frames, macos::MONITOR_TAP_FRAMES);
  EXPECT_EQ(eng.device, mic);

  // Within the first 100 ms: gathered, not reported.
  EXPECT_EQ(audio->feed_default_input(buffer({0.01f})), 1u);
  EXPECT_TRUE(Events::get().of("monitor").empty());
  clock->advance(100ms);
  audio->feed_default_input(buffer({0.01f}));
  auto levels = Events::get().where(is_level);
  ASSERT_EQ(levels.size(), 1u);
  // Compared as a whole, so a report carries exactly these five keys. An RMS of 0.01 is -40 dB,
  // which is level 0.2.
  EXPECT_EQ(levels[0], (base::json{{"inputFallback", false},
                                   {"inputId", nullptr},
                                   {"inputName", "MacBook Microphone"},
                                   {"level", 0.2},
                                   {"type", "monitor"}}));
  // Right after an event: gathered again.
  audio->feed_default_input(buffer({1.0f}));
  EXPECT_EQ(Events::get().where(is_level).size(), 1u);
  clock->advance(100ms);
  audio->feed_default_input(buffer({1.0f}));
  levels = Events::get().where(is_level);
  ASSERT_EQ(levels.size(), 2u);
  // Each report starts a new reading. If the two quiet buffers were still averaged in, the RMS
  // would be about 0.71 and the level 0.94 instead of 1.0.
  EXPECT_EQ(levels[1]["level"], 1.0);
  EXPECT_TRUE(Events::get().where(is_end).empty());
}

TEST_F(Monitor, SilentMicrophoneYieldsLevelZero) {
  ASSERT_TRUE(start());
  audio->feed_default_input(buffer({0.0f}));
  clock->advance(150ms);
  audio->feed_default_input(buffer({0.0f}));
  auto levels = Events::get().where(is_level);
  ASSERT_EQ(levels.size(), 1u);
  // Silence is reported as a level, not left out: a microphone that delivers zeros is still
  // delivering.
  EXPECT_EQ(levels[0]["level"], 0.0);
}

TEST_F(Monitor, ChannelsAreMixedDownAndEmptyBuffersIgnored) {
  audio->update_device(mic, [](sim::Device& d) { d.input_channels = 2; });
  ASSERT_TRUE(start());
  // The channels are averaged sample by sample before the RMS is taken: (0.02 + 0) / 2 = 0.01,
  // level 0.2. Averaging the power of the channels instead would give an RMS of about 0.014 and
  // level 0.26.
  audio->feed_default_input(buffer({0.02f, 0.0f}));  // mean 0.01
  audio->feed_default_input(buffer({0.02f, 0.0f}, 0));
  clock->advance(100ms);
  // The 100 ms are over, so a buffer with samples would bring a report here. One without frames
  // must not trigger it, nor divide by a count of zero.
  audio->feed_default_input(buffer({0.02f, 0.0f}, 0));  // no frames: no reading
  EXPECT_TRUE(Events::get().where(is_level).empty());
  audio->feed_default_input(buffer({0.0f, 0.02f}));
  auto levels = Events::get().where(is_level);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0]["level"], 0.2);
}

TEST_F(Monitor, ChosenInputAndFallback) {
  auto usb = audio->add_device(sim::microphone("AppleUSBAudioEngine:42", "USB Mic", 44100, pa::transport::usb));
  ASSERT_TRUE(start(base::json{{"inputId", "AppleUSBAudioEngine:42"}}));
  // The engine made last is the one of this level test.
  EXPECT_EQ(audio->mic_engines().back().device, usb);
  audio->feed_input(usb, buffer({0.1f}));
  clock->advance(100ms);
  audio->feed_input(usb, buffer({0.1f}));
  auto levels = Events::get().where(is_level);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0], (base::json{{"inputFallback", false},
                                   {"inputId", "AppleUSBAudioEngine:42"},
                                   {"inputName", "USB Mic"},
                                   {"level", 0.6},
                                   {"type", "monitor"}}));

  // An id that differs in letter case is not found: the default input is tested.
  Events::get().clear();
  // The first level test is still running and is replaced; its thread sleeps on, which start()
  // allows for by counting from the sleepers it finds.
  ASSERT_TRUE(start(base::json{{"inputId", "appleusbaudioengine:42"}}));
  EXPECT_TRUE(Events::get().where(is_end).empty());
  clock->advance(100ms);
  audio->feed_default_input(buffer({0.1f}));
  levels = Events::get().where(is_level);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0]["inputFallback"], true);
  // In a fallback the report keeps the id that was asked for, while the name is that of the device
  // really used.
  EXPECT_EQ(levels[0]["inputId"], "appleusbaudioengine:42");
  EXPECT_EQ(levels[0]["inputName"], "MacBook Microphone");
}

TEST_F(Monitor, NonTextInputIdCountsAsNone) {
  // A number is not a device id that could not be found: it counts as no choice at all, so the
  // report shows a null id and no fallback.
  ASSERT_TRUE(start(base::json{{"inputId", 7}}));
  clock->advance(100ms);
  // One buffer is enough for a report, because the 100 ms count from the start of the level test
  // and not from its first buffer.
  audio->feed_default_input(buffer({0.1f}));
  auto levels = Events::get().where(is_level);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0]["inputFallback"], false);
  EXPECT_EQ(levels[0]["inputId"], nullptr);
}

// Four reasons are passed on as they are. Any other text, a different letter case, a value that is
// not text and missing arguments become "stopped", so the event carries only known reasons.
TEST_F(Monitor, StopReasons) {
  struct Case {
    base::json args;
    const char* reason;
  };
  const std::vector<Case> cases{
      {base::json::object(), "stopped"},
      {base::json{{"reason", "stopped"}}, "stopped"},
      {base::json{{"reason", "timeout"}}, "timeout"},
      {base::json{{"reason", "start"}}, "start"},
      {base::json{{"reason", "error"}}, "error"},
      {base::json{{"reason", "Timeout"}}, "stopped"},
      {base::json{{"reason", "page closed"}}, "stopped"},
      {base::json{{"reason", ""}}, "stopped"},
      {base::json{{"reason", 5}}, "stopped"},
      {base::json{{"reason", nullptr}}, "stopped"},
      {base::json(nullptr), "stopped"},
  };
  for (const auto& c : cases) {
    Events::get().clear();
    // The clock stands still throughout the loop, so the threads of the earlier cases are still
    // asleep and one more joins in each round. TearDown lets them all end.
    ASSERT_TRUE(start());
    auto r = macos::monitor_stop(c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, base::json({{"ok", true}}));
    // All monitor events are compared, not just the end events, so a second end event or a stray
    // level report would show as well.
    EXPECT_EQ(Events::get().of("monitor"), (std::vector<base::json>{ended(c.reason)})) << c.args.dump();
    EXPECT_FALSE(macos::monitor_running());
    EXPECT_EQ(running_engines(), 0u);
    // Nothing is delivered to a stopped level test.
    EXPECT_EQ(audio->feed_default_input(buffer({0.5f})), 0u);
  }
}

TEST_F(Monitor, StopWithoutLevelTestAnswersOkWithoutEvent) {
  auto r = macos::monitor_stop(base::json{{"reason", "timeout"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, base::json({{"ok", true}}));
  // With no level test running, an end is dropped whether the flag is set or not, and whatever
  // generation is given.
  macos::monitor_end(false, 0, "error");
  macos::monitor_end(true, 12345, "error");
  EXPECT_TRUE(Events::get().of("monitor").empty());
}

TEST_F(Monitor, EndOfAnotherGenerationDoesNothing) {
  ASSERT_TRUE(start());
  const uint64_t gen = macos::MONITOR_GEN.load();
  // A thread that outlived its level test passes its own old generation here. It must not end the
  // test that has since taken its place.
  macos::monitor_end(true, gen + 1, "error");
  macos::monitor_end(true, gen - 1, "error");
  EXPECT_TRUE(macos::monitor_running());
  EXPECT_TRUE(Events::get().where(is_end).empty());
  // The current generation does end the test, and an unknown reason becomes "stopped" here just as
  // it does in monitor_stop.
  macos::monitor_end(true, gen, "whatever");
  EXPECT_EQ(Events::get().where(is_end), (std::vector<base::json>{ended("stopped")}));
  EXPECT_FALSE(macos::monitor_running());
}

TEST_F(Monitor, EndsWithTimeoutAfter30Seconds) {
  ASSERT_TRUE(start());
  const uint64_t t0 = clock->steady_ms();
  // Buffers keep coming; the level test stays until 30 s have passed.
  while (clock->steady_ms() - t0 < macos::MONITOR_LIMIT_MS - macos::MONITOR_CHECK_MS) {
    // A buffer per period keeps the 3 s limit for a silent device from ending the test before the
    // 30 s are reached.
    audio->feed_default_input(buffer({0.01f}));
    tick();
    ASSERT_TRUE(Events::get().where(is_end).empty()) << "ended after " << clock->steady_ms() - t0 << " ms";
  }
  EXPECT_TRUE(macos::monitor_running());
  // With checks 200 ms apart the loop feeds 149 buffers, and all but the one at 0 ms are due for a
  // report, which leaves ample room above 100.
  EXPECT_GE(Events::get().where(is_level).size(), 100u);
  audio->feed_default_input(buffer({0.01f}));
  tick();
  ASSERT_TRUE(Events::get().wait(is_end, 5s));
  // The limit is inclusive: the check at exactly 30 s ends the test, not the one after it.
  EXPECT_EQ(clock->steady_ms() - t0, macos::MONITOR_LIMIT_MS);
  EXPECT_EQ(Events::get().where(is_end), (std::vector<base::json>{ended("timeout")}));
  EXPECT_FALSE(macos::monitor_running());
  EXPECT_EQ(running_engines(), 0u);
}

TEST_F(Monitor, UnpluggedDeviceEndsWithErrorAtTheNextCheck) {
  auto usb = audio->add_device(sim::microphone("usb-1", "USB Mic", 48000, pa::transport::usb));
  ASSERT_TRUE(start(base::json{{"inputId", "usb-1"}}));
  audio->feed_input(usb, buffer({0.1f}));
  tick();
  EXPECT_TRUE(Events::get().where(is_end).empty());
  // Removing the device sends nothing by itself. The loss is noticed by the checking thread, so
  // the end event comes only with the next tick.
  audio->remove_device(usb);
  EXPECT_TRUE(Events::get().where(is_end).empty());
  tick();
  ASSERT_TRUE(Events::get().wait(is_end, 5s));
  EXPECT_EQ(Events::get().where(is_end), (std::vector<base::json>{ended("error")}));
  EXPECT_FALSE(macos::monitor_running());
}

TEST_F(Monitor, LostDefaultInputEndsWithError) {
  ASSERT_TRUE(start());
  audio->feed_default_input(buffer({0.1f}));
  // Here the device stays listed but is no longer alive, unlike the removal in the test before;
  // both must end the level test.
  audio->update_device(mic, [](sim::Device& d) { d.alive = false; });
  tick();
  ASSERT_TRUE(Events::get().wait(is_end, 5s));
  EXPECT_EQ(Events::get().where(is_end), (std::vector<base::json>{ended("error")}));
}

TEST_F(Monitor, NoBufferFor3SecondsEndsWithError) {
  ASSERT_TRUE(start());
  const uint64_t t0 = clock->steady_ms();
  audio->feed_default_input(buffer({0.1f}));  // at 0 ms
  while (clock->steady_ms() - t0 < 2800) {
    tick();
    ASSERT_TRUE(Events::get().where(is_end).empty()) << "ended after " << clock->steady_ms() - t0 << " ms";
  }
  // The loop left off at 2800 ms, still within the limit. This check falls at exactly 3000 ms
  // after the buffer, which already counts as too long.
  tick();  // 3000 ms without a buffer
  ASSERT_TRUE(Events::get().wait(is_end, 5s));
  EXPECT_EQ(Events::get().where(is_end), (std::vector<base::json>{ended("error")}));
}

TEST_F(Monitor, LateBufferKeepsTheLevelTestAlive) {
  ASSERT_TRUE(start());
  const uint64_t t0 = clock->steady_ms();
  while (clock->steady_ms() - t0 < 2800) tick();
  // No buffer came before this one, so up to here the 3 s count from the start. From now on they
  // count from 2800 ms, which moves the end from 3000 ms to 5800 ms.
  audio->feed_default_input(buffer({0.1f}));  // at 2.8 s
  while (clock->steady_ms() - t0 < 5600) {
    tick();
    ASSERT_TRUE(Events::get().where(is_end).empty()) << "ended after " << clock->steady_ms() - t0 << " ms";
  }
  tick();  // 5.8 s: 3 s after the buffer
  ASSERT_TRUE(Events::get().wait(is_end, 5s));
  EXPECT_EQ(Events::get().where(is_end), (std::vector<base::json>{ended("error")}));
}

TEST_F(Monitor, SecondStartReplacesTheFirstWithoutEndEvent) {
  auto usb = audio->add_device(sim::microphone("usb-1", "USB Mic", 48000, pa::transport::usb));
  ASSERT_TRUE(start(base::json{{"inputId", "usb-1"}}));
  const uint64_t first_gen = macos::MONITOR_GEN.load();
  clock->advance(100ms);
  audio->feed_input(usb, buffer({0.1f}));
  ASSERT_EQ(Events::get().where(is_level).size(), 1u);
  EXPECT_EQ(Events::get().where(is_level)[0]["inputId"], "usb-1");
  Events::get().clear();

  // Called directly and not through start(), so the wait for the new thread follows separately
  // below, after the checks on what the replacement did at once.
  auto r = macos::monitor_start(base::json::object());
  ASSERT_TRUE(r);
  EXPECT_GT(macos::MONITOR_GEN.load(), first_gen);
  EXPECT_TRUE(Events::get().of("monitor").empty()) << "the replaced level test ends without an event";
  EXPECT_EQ(running_engines(), 1u);
  EXPECT_EQ(audio->feed_input(usb, buffer({0.5f})), 0u) << "the first engine is stopped";
  // The first test's thread looks once more and ends quietly; the second one stays.
  ASSERT_TRUE(await([&] { return clock->sleepers() == 2; }));
  // The replaced test's thread is still alive: replacing stops the engine and changes the
  // generation, but does not wait for the thread, which learns of it at its next look.
  EXPECT_EQ(macos::LIVE_THREADS.load(), 2);
  // Wakes both threads. tick() is content when either of them has made a check, so the end of the
  // first thread has to be awaited on its own.
  tick();
  // Ended, not merely awake: a thread between two sleeps is no sleeper either.
  ASSERT_TRUE(await([&] { return macos::LIVE_THREADS.load() == 1 && clock->sleepers() == 1; }));
  EXPECT_TRUE(Events::get().where(is_end).empty());
  EXPECT_TRUE(macos::monitor_running());

  clock->advance(100ms);
  audio->feed_default_input(buffer({0.01f}));
  auto levels = Events::get().where(is_level);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0]["inputId"], nullptr);
  EXPECT_EQ(levels[0]["inputName"], "MacBook Microphone");

  ASSERT_TRUE(macos::monitor_stop(base::json::object()));
  EXPECT_EQ(Events::get().where(is_end), (std::vector<base::json>{ended("stopped")}));
}

TEST_F(Monitor, StartWithoutPermissionIsDenied) {
  audio->set_mic_authorization(pa::MicAuthorization::denied);
  auto r = macos::monitor_start(base::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mic_denied");
  // The permission is checked before an engine is made, so a denied start leaves nothing to clean
  // up.
  EXPECT_TRUE(audio->mic_engines().empty());
  EXPECT_FALSE(macos::monitor_running());
  EXPECT_TRUE(Events::get().of("monitor").empty());
}

TEST_F(Monitor, StartWithoutUsableMicrophone) {
  struct Case {
    const char* name;
    std::function<void(sim::SimAudio&)> arrange;
  };
  // Each case breaks a different step of the start, yet the caller gets the same "mic_missing".
  // Whatever was made up to the failing step must be released again.
  const std::vector<Case> cases{
      {"no engine", [](sim::SimAudio& a) { a.fail_next(sim::Fault::mic_engine); }},
      {"no format", [](sim::SimAudio& a) { a.fail_next(sim::Fault::mic_format); }},
      {"engine does not start", [](sim::SimAudio& a) { a.fail_next(sim::Fault::mic_start); }},
      {"no default input", [](sim::SimAudio& a) { a.set_default_input(std::nullopt); }},
  };
  for (const auto& c : cases) {
    c.arrange(*audio);
    auto r = macos::monitor_start(base::json::object());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "mic_missing") << c.name;
    EXPECT_TRUE(audio->mic_engines().empty()) << c.name << ": the engine is let go";
    EXPECT_FALSE(macos::monitor_running()) << c.name;
    EXPECT_TRUE(Events::get().of("monitor").empty()) << c.name;
    // Faults and the default input outlive a case, so both are reset here; otherwise a later case
    // could fail for the reason of an earlier one.
    audio->clear_faults();
    audio->set_default_input(mic);
  }
}

TEST_F(Monitor, FailedStartEndsTheEarlierLevelTestQuietly) {
  ASSERT_TRUE(start());
  // The failure comes late, when the new engine is started. The earlier level test has been given
  // up by then and is not brought back.
  audio->fail_next(sim::Fault::mic_start);
  auto r = macos::monitor_start(base::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mic_missing");
  EXPECT_FALSE(macos::monitor_running());
  EXPECT_EQ(running_engines(), 0u);
  // The earlier test's thread finds its generation gone and ends without an event.
  clock->advance(std::chrono::milliseconds(macos::MONITOR_CHECK_MS));
  ASSERT_TRUE(await([&] { return macos::LIVE_THREADS.load() == 0; }));
  EXPECT_TRUE(Events::get().of("monitor").empty());
}

TEST_F(Monitor, ThreadThatCannotStartEndsWithErrorAndUnavailable) {
  refused = std::string(macos::MONITOR_THREAD);
  auto r = macos::monitor_start(base::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unavailable");
  // Unlike the starts refused for permission or microphone, this one does send an end event: the
  // level test was already set up when its thread failed to start.
  EXPECT_EQ(Events::get().of("monitor"), (std::vector<base::json>{ended("error")}));
  EXPECT_FALSE(macos::monitor_running());
  EXPECT_EQ(running_engines(), 0u);
}

// Start arguments of a microphone-only capture into a fresh folder.
base::json capture_args(const std::filesystem::path& dir) {
  // A complete set of arguments; a test that wants a malformed start takes one key away.
  return base::json{{"meetingId", "00000000-0000-4000-8000-000000000108"},
                    {"dir", dir.string()},
                    {"sampleRate", 48000},
                    {"bitRate", 96000},
                    {"framesPerChunk", 469},
                    {"segment", 0},
                    {"startIndex", 0}};
}

std::filesystem::path fresh_dir(const char* name) {
  // The process id keeps test runs in parallel from sharing a folder, and remnants under the same
  // name are removed before it is made anew.
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST_F(Monitor, RefusedWhileRecording) {
  const auto dir = fresh_dir("tamo-monitor-busy");
  ASSERT_TRUE(macos::engine("start", capture_args(dir)));
  ASSERT_TRUE(macos::is_recording());
  // The recording's own engines are counted first, so that the refused level test can be shown to
  // add none.
  const auto engines = audio->mic_engines().size();
  auto r = macos::monitor_start(base::json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "busy");
  EXPECT_EQ(audio->mic_engines().size(), engines) << "no engine of its own was made";
  EXPECT_FALSE(macos::monitor_running());
  EXPECT_TRUE(Events::get().of("monitor").empty());
  // The recording is discarded before its folder is removed, so that it no longer has files there
  // to write.
  macos::engine("discard", base::json::object());
  std::filesystem::remove_all(dir);
}

TEST_F(Monitor, RecordingStartEndsTheLevelTestWithReasonStart) {
  const auto dir = fresh_dir("tamo-monitor-start");
  ASSERT_TRUE(start());
  ASSERT_TRUE(macos::engine("start", capture_args(dir)));
  // The recording takes over from the level test, which ends with an event of its own so that a
  // listener knows why the levels stop.
  EXPECT_EQ(Events::get().where(is_end), (std::vector<base::json>{ended("start")}));
  EXPECT_FALSE(macos::monitor_running());
  macos::engine("discard", base::json::object());
  std::filesystem::remove_all(dir);
}

TEST_F(Monitor, MalformedRecordingStartLeavesTheLevelTestRunning) {
  const auto dir = fresh_dir("tamo-monitor-malformed");
  ASSERT_TRUE(start());
  base::json a = capture_args(dir);
  // The arguments are examined before the level test is ended. In the other order a start that
  // fails anyway would cost the user the running test.
  a.erase("framesPerChunk");
  auto r = macos::engine("start", a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unavailable");
  EXPECT_TRUE(macos::monitor_running());
  EXPECT_TRUE(Events::get().where(is_end).empty());
  std::filesystem::remove_all(dir);
}

TEST_F(Monitor, ReachedThroughTheEngineEntry) {
  // The same functions as above, reached by command name: arguments, answer and end reason must
  // come through the entry unchanged.
  auto r = macos::engine("monitorStart", base::json{{"inputId", nullptr}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, base::json({{"ok", true}}));
  EXPECT_TRUE(macos::monitor_running());
  r = macos::engine("monitorStop", base::json{{"reason", "timeout"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, base::json({{"ok", true}}));
  EXPECT_EQ(Events::get().of("monitor"), (std::vector<base::json>{ended("timeout")}));
}

TEST_F(Monitor, CheckingThreadCarriesItsName) {
  ASSERT_TRUE(start());
  bool found = false;
  // On Linux each thread of the process has a folder here whose comm file holds its name. start()
  // has returned, so the checking thread exists by now. A file that cannot be read leaves the name
  // empty and matches nothing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == macos::MONITOR_THREAD;
  }
  EXPECT_TRUE(found);
}

TEST(MonitorThread, NameFitsLinux) {
  // Linux keeps 16 bytes for a thread name, the closing zero included. A longer name could not be
  // set in full, and the comparison with comm above would fail.
  EXPECT_LE(macos::MONITOR_THREAD.size(), 15u);
  EXPECT_TRUE(macos::MONITOR_THREAD.starts_with("tamo-"));
}

}  // namespace
