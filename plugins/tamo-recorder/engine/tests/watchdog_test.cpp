// The watchdog's rules as a table of cycle inputs and decisions, and the watchdog,
// rebuilds and interruptions on running captures with a manual clock.
#include "engine_support.hpp"

#include "engine/capture.hpp"
#include "engine/watchdog.hpp"

namespace engine_test {
namespace {

using macos::engine;
using macos::TapKind;
using macos::WatchAction;
using macos::WatchInput;

// A recording with system audio through a tap-only device, input 1 at 48 kHz, output 2.
WatchInput base_input() {
  // The quiet starting point: unchanged, it must lead to no action, so that whatever a case
  // decides comes from its own edit.
  WatchInput in;
  in.default_input = 1;
  in.input_device = 1;
  in.input_rate = 48000;
  // The same rate for any device, equal to both stored rates, so that neither the input nor the
  // output seems to have changed.
  in.rate_of = [](pa::ObjectId) { return 48000.0; };
  in.engine_running = true;
  in.system_audio = true;
  in.default_output = 2;
  in.output_device = 2;
  in.output_rate = 48000;
  in.tap = TapKind::tap_only;
  in.sys_silent_ms = 0;
  // Not 0, because 0 means that no buffer has come yet and switches off the rule for missing
  // buffers. `now_ms` lies 100 ms later, far below that rule's 2000 ms.
  in.sys_last_buffer_ms = 1'000'000;
  in.now_ms = 1'000'100;
  // Below the 10 s wait before a second rebuild for silence and the 20 s wait without a tap; cases
  // about these set their own value.
  in.since_tap_built_ms = 1000;
  // Empty like the list the input starts with, so a slow cycle sees no change of processes.
  in.current_pids = [] { return std::vector<uint32_t>{}; };
  // True, so that silence alone decides in the cases about it; with nobody playing, silence is
  // expected and calls for nothing.
  in.someone_plays = [] { return true; };
  return in;
}

// One row: `edit` changes a fresh base input, and the rest is the decision expected from it.
struct StepCase {
  const char* name;
  std::function<void(WatchInput&)> edit;
  WatchAction action;
  std::string_view reason;
  // The count expected after the step, not the one going in. It stays 0 except where silence has
  // led to a rebuild and no sound has reset it.
  uint32_t retries = 0;
};

// Many rows come in pairs on both sides of a limit: 2000 and 2001 ms without a buffer, 4999 and
// 5000 ms of silence, 9999 and 10,000 ms since the last tap, 19,999 and 20,000 ms without one.
// Rates may differ by less than 0.5 Hz, and a rate of 0 is unreadable and not a change.
TEST(WatchStep, Table) {
  // The tap's kind decides what an output change costs. A tap-only device does not depend on the
  // output, so it follows without a rebuild; a clocked tap, or none, is built again. Without
  // system audio the new output is only stored.
  const std::vector<StepCase> cases = {
      {"all quiet", [](WatchInput&) {}, WatchAction::none, ""},
      // paused: only the microphone is watched
      {"paused, same input", [](WatchInput& i) { i.paused = true; i.default_output = 9; }, WatchAction::none, ""},
      {"paused, default input changed", [](WatchInput& i) { i.paused = true; i.default_input = 5; },
       WatchAction::mark_input_changed, ""},
      {"paused, input gone", [](WatchInput& i) { i.paused = true; i.default_input.reset(); },
       WatchAction::mark_input_changed, ""},
      {"paused, chosen input dead", [](WatchInput& i) { i.paused = true; i.requested_device = 1; i.requested_alive = false; },
       WatchAction::mark_input_changed, ""},
      // microphone
      {"default input changed", [](WatchInput& i) { i.default_input = 5; }, WatchAction::rebuild_capture, "device"},
      {"default input gone", [](WatchInput& i) { i.default_input.reset(); }, WatchAction::rebuild_capture, "device"},
      {"no input before or now", [](WatchInput& i) { i.default_input.reset(); i.input_device.reset(); },
       WatchAction::none, ""},
      {"chosen input alive, default changed",
       [](WatchInput& i) { i.requested_device = 1; i.requested_alive = true; i.default_input = 5; }, WatchAction::none, ""},
      {"chosen input dead", [](WatchInput& i) { i.requested_device = 1; i.requested_alive = false; },
       WatchAction::rebuild_capture, "device"},
      {"input rate changed", [](WatchInput& i) { i.rate_of = [](pa::ObjectId d) { return d == 1 ? 44100.0 : 48000.0; }; },
       WatchAction::rebuild_capture, "device"},
      {"input rate within 0.5 Hz", [](WatchInput& i) { i.rate_of = [](pa::ObjectId d) { return d == 1 ? 48000.4 : 48000.0; }; },
       WatchAction::none, ""},
      {"input rate unreadable", [](WatchInput& i) { i.rate_of = [](pa::ObjectId d) { return d == 1 ? 0.0 : 48000.0; }; },
       WatchAction::none, ""},
      {"engine stopped", [](WatchInput& i) { i.engine_running = false; }, WatchAction::rebuild_capture, "device"},
      // without system audio
      {"no system audio, output changed", [](WatchInput& i) { i.system_audio = false; i.default_output = 3; },
       WatchAction::store_output, "output_changed"},
      {"no system audio, output gone", [](WatchInput& i) { i.system_audio = false; i.default_output.reset(); },
       WatchAction::store_output, "output_changed"},
      {"no system audio, silence ignored", [](WatchInput& i) { i.system_audio = false; i.now_ms += 60'000; i.slow = true; i.sys_silent_ms = 60'000; },
       WatchAction::none, ""},
      // output changes
      {"output changed, tap-only follows", [](WatchInput& i) { i.default_output = 3; }, WatchAction::follow_output, "output_changed"},
      {"output appeared, tap-only follows", [](WatchInput& i) { i.output_device.reset(); }, WatchAction::follow_output, "output_changed"},
      {"output vanished, tap-only follows", [](WatchInput& i) { i.default_output.reset(); }, WatchAction::follow_output, "output_changed"},
      {"output changed, clocked tap rebuilt", [](WatchInput& i) { i.default_output = 3; i.tap = TapKind::clocked; },
       WatchAction::rebuild_tap, "output_changed"},
      {"output changed, no tap rebuilt", [](WatchInput& i) { i.default_output = 3; i.tap = TapKind::none; },
       WatchAction::rebuild_tap, "output_changed"},
      {"output rate 44.1 to 48 kHz", [](WatchInput& i) { i.output_rate = 44100; i.tap = TapKind::clocked; },
       WatchAction::rebuild_tap, "output_changed"},
      {"output rate off by 0.4 Hz", [](WatchInput& i) { i.output_rate = 47999.6; i.tap = TapKind::clocked; },
       WatchAction::none, ""},
      // no buffers from a tap-only device
      {"no buffer for 2001 ms", [](WatchInput& i) { i.now_ms = i.sys_last_buffer_ms + 2001; },
       WatchAction::rebuild_tap, "system_audio_rebuilt"},
      {"no buffer for 2000 ms", [](WatchInput& i) { i.now_ms = i.sys_last_buffer_ms + 2000; }, WatchAction::none, ""},
      {"no buffer yet", [](WatchInput& i) { i.sys_last_buffer_ms = 0; i.now_ms = 5'000'000; }, WatchAction::none, ""},
      {"no buffer, clocked tap", [](WatchInput& i) { i.now_ms = i.sys_last_buffer_ms + 5000; i.tap = TapKind::clocked; },
       WatchAction::none, ""},
      // processes of an "apps" source
      {"process list changed, event", [](WatchInput& i) { i.events_changed = true; i.current_pids = [] { return std::vector<uint32_t>{7}; }; },
       WatchAction::rebuild_tap, "source_changed"},
      {"process list changed, slow", [](WatchInput& i) { i.slow = true; i.pids = {7, 8}; i.current_pids = [] { return std::vector<uint32_t>{7}; }; },
       WatchAction::rebuild_tap, "source_changed"},
      {"process list changed, quiet fast cycle", [](WatchInput& i) { i.current_pids = [] { return std::vector<uint32_t>{7}; }; },
       WatchAction::none, ""},
      // retry without a tap
      {"no tap for 20 s", [](WatchInput& i) { i.slow = true; i.tap = TapKind::none; i.since_tap_built_ms = 20'000; i.sys_last_buffer_ms = 0; },
       WatchAction::rebuild_tap, "system_audio_rebuilt"},
      {"no tap for 19.9 s", [](WatchInput& i) { i.slow = true; i.tap = TapKind::none; i.since_tap_built_ms = 19'999; i.sys_last_buffer_ms = 0; },
       WatchAction::none, ""},
      {"no tap for 20 s, fast cycle", [](WatchInput& i) { i.tap = TapKind::none; i.since_tap_built_ms = 30'000; i.sys_last_buffer_ms = 0; },
       WatchAction::none, ""},
      // silence ladder
      {"silence, first rebuild", [](WatchInput& i) { i.slow = true; i.sys_silent_ms = 5000; },
       WatchAction::rebuild_tap, "system_audio_rebuilt", 1},
      {"silence 4999 ms", [](WatchInput& i) { i.slow = true; i.sys_silent_ms = 4999; }, WatchAction::none, ""},
      {"silence, not slow", [](WatchInput& i) { i.sys_silent_ms = 8000; }, WatchAction::none, ""},
      {"silence, second too soon", [](WatchInput& i) { i.slow = true; i.sys_silent_ms = 8000; i.silent_retries = 1; i.since_tap_built_ms = 9999; },
       WatchAction::none, "", 1},
      {"silence, second", [](WatchInput& i) { i.slow = true; i.sys_silent_ms = 12000; i.silent_retries = 1; i.since_tap_built_ms = 10'000; },
       WatchAction::rebuild_tap, "system_audio_silent", 2},
      {"silence, ladder spent", [](WatchInput& i) { i.slow = true; i.sys_silent_ms = 60'000; i.silent_retries = 2; i.since_tap_built_ms = 60'000; },
       WatchAction::none, "", 2},
      {"sound heard resets the ladder", [](WatchInput& i) { i.sys_silent_ms = 999; i.silent_retries = 2; }, WatchAction::none, "", 0},
      {"silence, nobody plays", [](WatchInput& i) { i.slow = true; i.sys_silent_ms = 9000; i.someone_plays = [] { return false; }; },
       WatchAction::none, ""},
  };
  // The silence rows form a ladder. On a slow cycle 5000 ms of silence rebuild the tap and set the
  // count to 1; once that tap is 10 s old, the second rebuild sets it to 2 and gives another
  // reason; after that nothing more is tried. Silence of only 999 ms means that sound was heard
  // and sets the count back to 0.
  for (const auto& c : cases) {
    // Made anew for each row, so that no edit leaks into the next.
    WatchInput in = base_input();
    c.edit(in);
    const auto d = macos::watch_step(in);
    // EXPECTs with the row's name, so one run reports every row that fails.
    EXPECT_EQ(d.action, c.action) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    EXPECT_EQ(d.silent_retries, c.retries) << c.name;
  }
}

TEST(WatchStep, FollowCarriesTheNewOutputAndRate) {
  WatchInput in = base_input();
  in.default_output = 3;
  // Only the new output runs at 44.1 kHz. The input keeps its 48 kHz, or the rule for a changed
  // input rate would decide first.
  in.rate_of = [](pa::ObjectId d) { return d == 3 ? 44100.0 : 48000.0; };
  const auto d = macos::watch_step(in);
  ASSERT_EQ(d.action, WatchAction::follow_output);
  // The decision has to name the new output and its rate: the step compares against
  // `output_device` and `output_rate`, and with the old values there it would see the same change
  // again.
  EXPECT_EQ(d.output, std::optional<pa::ObjectId>(3));
  EXPECT_EQ(d.output_rate, 44100.0);
}

// Both questions are passed as functions so that the step can leave them out; the counters show
// when it asks. A quiet fast cycle asks neither, a slow one asks for the process list, and who
// plays matters only once there is silence.
TEST(WatchStep, ProcessListIsAskedOnlyWhenNeeded) {
  int asked = 0, plays = 0;
  WatchInput in = base_input();
  in.current_pids = [&] { ++asked; return std::vector<uint32_t>{}; };
  in.someone_plays = [&] { ++plays; return true; };
  macos::watch_step(in);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(plays, 0);
  in.slow = true;
  macos::watch_step(in);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(plays, 0);  // no silence
}

// Running captures: the watchdog sleeps on the manual clock, and the test moves it on
// one poll at a time once every sleeper waits again.
class WatchdogTest : public EngineTest {
 protected:
  // The clock has to be in place before the base SetUp runs, so that the captures started later
  // sleep on it.
  void SetUp() override {
    manual_clock = true;
    manual = std::make_shared<StepClock>();
    clock_ = manual;
    EngineTest::SetUp();
  }
  // Waits in real time and does not move the manual clock. It suits work that other threads finish
  // by themselves; something that sleeps on the manual clock needs run_until().
  bool await(const std::function<bool()>& cond, std::chrono::milliseconds t = 5s) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Moves the clock on in 100 ms steps until `cond` holds or `limit` has passed.
  bool run_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
    // `limit` counts time on the manual clock. The condition is tested before each step and the
    // end is included, so a limit of 1 s that runs out moves the clock by eleven steps, 1.1 s.
    for (auto spent = 0ms; spent <= limit; spent += 100ms) {
      if (cond()) return true;
      // Read before the clock moves. Read afterwards, it could already include a sleeper that woke
      // and slept again, and the wait below would look for one more.
      const uint64_t seen = manual->sleeps();
      manual->advance(100ms);
      // The sleepers wake, work and sleep again (a watchdog that ended does not).
      manual->await_sleep_after(seen, 200ms);
    }
    // The last step may have brought the condition about, after the loop's last test.
    return cond();
  }
  // The condition never holds, so the whole time passes. Used to show that something does not
  // happen.
  void run_for(std::chrono::milliseconds d) {
    run_until([] { return false; }, d);
  }
  std::shared_ptr<StepClock> manual;
};

// A capture's threads live as long as the capture: after a stop the encode thread has
// ended, and the watchdog ends in its next cycle.
TEST_F(WatchdogTest, StopLeavesNoThreadOfTheCaptureRunning) {
  // Earlier captures are halted: their encode threads end, while their watchdogs stay
  // asleep on clocks that no longer move.
  ASSERT_TRUE(await([] { return threads_named("tamo-rec-encode") == 0; }));
  // Watchdogs of earlier tests may still be asleep in this process, so the test compares with this
  // number and not with zero.
  const size_t watchdogs = threads_named("tamo-rec-watch");
  base::json a = args();
  a["systemAudio"] = true;
  ASSERT_TRUE(engine("start", a));
  // A new thread takes its name itself, a moment after the start has returned.
  EXPECT_TRUE(await([] { return threads_named("tamo-rec-encode") == 1; }));
  ASSERT_TRUE(await([&] { return threads_named("tamo-rec-watch") == watchdogs + 1; }));
  // Lets the watchdog go through some cycles first, so that the stop meets a capture in full run.
  run_for(1s);
  ASSERT_TRUE(engine("stop", {}));
  EXPECT_TRUE(await([] { return threads_named("tamo-rec-encode") == 0; }));
  // The watchdog sleeps on the manual clock and notices the stop only when it wakes, so here the
  // clock has to move. The encode thread above ended without that.
  EXPECT_TRUE(run_until([&] { return threads_named("tamo-rec-watch") == watchdogs; }, 2s));
}

TEST_F(WatchdogTest, NewDefaultInputRebuildsTheCapture) {
  ASSERT_TRUE(engine("start", args()));
  // Four frames, not enough for a full chunk: the one chunk expected below can only come from the
  // rebuild writing the rest.
  ASSERT_EQ(audio->feed_default_input({sine(4096, 440, 48000, 0.3)}), 1u);
  const auto headset = audio->add_device(sim::microphone("mic-headset", "Headset", 48000));
  audio->set_default_input(headset);
  ASSERT_TRUE(run_until([] { return !Events::get().of("rebuild").empty(); }));
  EXPECT_EQ(Events::get().of("rebuild")[0], base::json({{"type", "rebuild"}, {"meetingId", guid(1)}, {"reason", "device"}}));
  // A rebuild for the microphone ends the capture and reports it by the event; no new capture is
  // running at this point.
  EXPECT_FALSE(macos::is_recording());
  EXPECT_EQ(Events::get().of("chunk").size(), 1u);  // the last chunk was written
  EXPECT_TRUE(audio->mic_engines().empty());
}

TEST_F(WatchdogTest, ChosenInputThatStaysAliveKeepsRecording) {
  const auto usb = audio->add_device(sim::microphone("mic-usb", "USB Mic", 48000));
  base::json a = args();
  a["inputId"] = "mic-usb";
  // Started with a chosen device, so the default input is not what the watchdog compares with.
  // While "mic-usb" is alive, a new default must change nothing.
  ASSERT_TRUE(engine("start", a));
  (void)usb;
  const auto headset = audio->add_device(sim::microphone("mic-headset", "Headset", 48000));
  audio->set_default_input(headset);
  // Enough for many cycles. In the test before, which chose no device, the same change ended the
  // capture.
  run_for(3s);
  EXPECT_TRUE(macos::is_recording());
  EXPECT_TRUE(Events::get().of("rebuild").empty());
}

TEST_F(WatchdogTest, OutputChangeWithTapOnlyDeviceIsNotedWithoutRebuild) {
  base::json a = args();
  a["systemAudio"] = true;
  ASSERT_TRUE(engine("start", a));
  const auto hp = audio->add_device(sim::speaker("spk-hp", "Headphones", 48000));
  audio->set_default_output(hp);
  ASSERT_TRUE(run_until([] { return !Events::get().of("note").empty(); }));
  // One more second, to show that the new output was stored: otherwise each cycle would find the
  // change again and add a note.
  run_for(1s);
  const auto notes = Events::get().of("note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["note"], "output_changed");
  EXPECT_EQ(notes[0]["sourceMode"], "all");
  EXPECT_EQ(notes[0]["route"]["name"], "Headphones");
  // Still the one attempt from the start: the tap went on without a gap.
  EXPECT_EQ(audio->tap_attempts().size(), 1u);
  // The listener has to move along with the output. Left on the old speaker, it would miss changes
  // of the headphones.
  EXPECT_EQ(audio->device_listener_count(hp), 1u);
  EXPECT_EQ(audio->device_listener_count(speaker), 0u);
}

TEST_F(WatchdogTest, OutputChangeWithoutTapRebuildsIt) {
  // With system audio optional, the refused tap does not fail the start, and the capture runs on
  // with the microphone alone.
  audio->fail_always(sim::Fault::process_tap);
  base::json a = args();
  a["systemAudio"] = true;
  a["systemAudioOptional"] = true;
  ASSERT_TRUE(engine("start", a));
  // Cleared only after the start, so that the next attempt can succeed. The output change brings
  // it about at once, without the 20 s wait of a capture that has no tap.
  audio->clear_faults();
  const auto hp = audio->add_device(sim::speaker("spk-hp", "Headphones", 48000));
  audio->set_default_output(hp);
  ASSERT_TRUE(run_until([] { return !Events::get().of("note").empty(); }));
  const auto notes = Events::get().of("note");
  EXPECT_EQ(notes[0]["note"], "output_changed");
  EXPECT_EQ(notes[0]["sourceMode"], "all");
  EXPECT_EQ(audio->taps().size(), 1u);
  EXPECT_TRUE(macos::is_recording());
}

TEST_F(WatchdogTest, TaplessCaptureRetriesAfterTwentySeconds) {
  audio->fail_always(sim::Fault::process_tap);
  base::json a = args();
  a["systemAudio"] = true;
  a["systemAudioOptional"] = true;
  ASSERT_TRUE(engine("start", a));
  // Short of the 20 s, so the failed attempt at the start must still be the only one.
  run_for(18s);
  EXPECT_EQ(audio->tap_attempts().size(), 1u);
  audio->clear_faults();
  // Goes past the 20 s with some room, because the retry is decided only on a slow cycle.
  ASSERT_TRUE(run_until([] { return !Events::get().of("note").empty(); }, 4s));
  EXPECT_EQ(Events::get().of("note")[0]["note"], "system_audio_rebuilt");
  EXPECT_EQ(Events::get().of("note")[0]["sourceMode"], "all");
  // The refused attempt and the one that worked; the journal of attempts counts both.
  EXPECT_EQ(audio->tap_attempts().size(), 2u);
}

TEST_F(WatchdogTest, AppsSourceSwitchesToTheAppWhenItStarts) {
  base::json a = args();
  a["systemAudio"] = true;
  a["source"] = {{"kind", "apps"}, {"bundleIds", {"com.example.meet"}}};
  auto r = engine("start", a);
  ASSERT_TRUE(r);
  // No process of the app runs yet, so the capture starts with the sound of all processes instead
  // of failing.
  EXPECT_EQ((*r)["sourceMode"], "all");
  audio->add_process({.pid = 300, .bundle_id = "com.example.meet", .running_output = true});
  ASSERT_TRUE(run_until([] { return !Events::get().of("note").empty(); }, 5s));
  const auto n = Events::get().of("note")[0];
  EXPECT_EQ(n["note"], "source_changed");
  EXPECT_EQ(n["sourceMode"], "apps");
  // One tap, no longer global: the new one has replaced the first and does not run beside it.
  EXPECT_EQ(audio->taps().size(), 1u);
  EXPECT_FALSE(audio->tap_attempts().back().global);
}

// Another process of the tapped application: the tap follows it where it runs (no new
// tap, so the sound goes on); where the tap cannot follow, it is built again as before.
TEST_F(WatchdogTest, AppsTapFollowsANewProcessOfTheApp) {
  // The same steps twice. The second round makes the simulated system refuse the change of the
  // tap's process list and so forces the fallback.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "follow refused" : "followed");
    Events::get().clear();
    const auto first = audio->add_process({.pid = refused ? 410 : 400, .bundle_id = "com.example.meet", .running_output = true});
    base::json a = args();
    a["systemAudio"] = true;
    a["source"] = {{"kind", "apps"}, {"bundleIds", {"com.example.meet"}}};
    auto r = engine("start", a);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["sourceMode"], "apps");
    // Attempts add up over both rounds, so the check below uses the difference.
    const size_t attempts = audio->tap_attempts().size();
    ASSERT_EQ(audio->taps().size(), 1u);
    // The identity of the tap is what tells the two ways apart: a tap that followed keeps its id,
    // a rebuilt one has another.
    const auto tap = audio->taps()[0].id;
    // Set only now, after the start, so that it hits the change caused by the second process.
    if (refused) audio->fail_next(sim::Fault::tap_processes);
    const auto second = audio->add_process({.pid = refused ? 411 : 401, .bundle_id = "com.example.meet", .running_output = true});
    ASSERT_TRUE(run_until([] { return !Events::get().of("note").empty(); }, 5s));
    const auto n = Events::get().of("note")[0];
    EXPECT_EQ(n["note"], "source_changed");
    EXPECT_EQ(n["sourceMode"], "apps");
    const auto taps = audio->taps();
    ASSERT_EQ(taps.size(), 1u);
    const auto& now = taps[0];
    const std::vector<pa::ObjectId> both{first, second};
    // Both ways must end with the same list, the old process and the new one.
    EXPECT_EQ(now.desc.processes, both);
    EXPECT_EQ(now.id == tap, !refused);
    EXPECT_EQ(audio->tap_attempts().size(), attempts + (refused ? 1 : 0));
    ASSERT_TRUE(engine("stop", {}));
    // Takes both processes away, so that the second round starts with just one process of the app.
    audio->remove_process(first);
    audio->remove_process(second);
  }
}

TEST_F(WatchdogTest, WhilePausedOnlyTheInputChangeIsRemembered) {
  ASSERT_TRUE(engine("start", args()));
  ASSERT_TRUE(engine("pause", {}));
  // The device in use disappears. In a running capture this would mean a rebuild; while paused it
  // is only marked, since nothing is being recorded that could be lost.
  audio->remove_device(mic);
  run_for(3s);
  EXPECT_TRUE(macos::is_recording());
  EXPECT_TRUE(Events::get().of("rebuild").empty());
  {
    // The lock covers just the look at the shared state and is released at the end of the block,
    // before the resume below works on the same capture.
    std::lock_guard l(macos::RUNNING.mu);
    ASSERT_TRUE(macos::RUNNING.cell);
    EXPECT_TRUE(macos::RUNNING.cell->input_changed);
  }
  // The resume answers ok and rebuilds 150 ms later.
  EXPECT_TRUE(engine("resume", {}));
  ASSERT_TRUE(run_until([] { return !Events::get().of("rebuild").empty(); }, 1s));
  EXPECT_EQ(Events::get().of("rebuild").size(), 1u);
  EXPECT_FALSE(macos::is_recording());
}

TEST_F(WatchdogTest, ResumeAfterInputChangedRebuilds) {
  ASSERT_TRUE(engine("start", args()));
  ASSERT_TRUE(engine("pause", {}));
  // Changed behind the watchdog's back: resume itself finds the new default input.
  const auto headset = audio->add_device(sim::microphone("mic-headset", "Headset", 48000));
  audio->set_default_input(headset);
  // The clock has not moved since the change, so the watchdog has had no cycle in which to mark
  // it.
  EXPECT_TRUE(engine("resume", {}));
  // The rebuild comes a moment after the answer. Until then the capture counts as running and
  // holds its one power claim; afterwards both must be gone.
  EXPECT_TRUE(macos::is_recording());
  EXPECT_EQ(power->held().size(), 1u);
  ASSERT_TRUE(run_until([] { return !Events::get().of("rebuild").empty(); }, 1s));
  EXPECT_FALSE(macos::is_recording());
  EXPECT_EQ(power->held().size(), 0u);
}

TEST_F(WatchdogTest, ResumeOnTheSameInputRestarts) {
  ASSERT_TRUE(engine("start", args()));
  ASSERT_TRUE(engine("pause", {}));
  // Fails just once. The first resume reports the error and must leave the capture paused, so that
  // the second can still start the same microphone.
  audio->fail_next(sim::Fault::mic_start);
  EXPECT_EQ(engine("resume", {}).error(), "mic_missing");
  EXPECT_TRUE(engine("resume", {}));
  // One receiver again: the restarted microphone really delivers.
  EXPECT_EQ(audio->feed_default_input({sine(1024, 440, 48000, 0.3)}), 1u);
  run_for(1s);
  EXPECT_TRUE(Events::get().of("rebuild").empty());
}

TEST_F(WatchdogTest, StaleGenerationNeverHaltsANewerCapture) {
  ASSERT_TRUE(engine("start", args(guid(1))));
  // Each capture has its own generation. This one belongs to a capture that is stopped before the
  // second starts.
  const uint64_t first = recorder_core::macos::GEN.load();
  ASSERT_TRUE(engine("stop", {}));
  ASSERT_TRUE(engine("start", args(guid(2))));
  macos::rebuild_capture(first, "device");
  // Halting answers with the meeting id of the capture it ended, and with nothing if the
  // generation is no longer the running one.
  EXPECT_EQ(macos::halt_gen(first, true), std::nullopt);
  EXPECT_TRUE(macos::is_recording());
  EXPECT_TRUE(Events::get().of("rebuild").empty());
  // The first capture's watchdog ends by itself and never touches the second.
  run_for(2s);
  EXPECT_TRUE(macos::is_recording());
  // The same call with the current generation does end the capture, so the refusal above was due
  // to the old number alone.
  EXPECT_EQ(macos::halt_gen(recorder_core::macos::GEN.load(), true), std::optional<std::string>(guid(2)));
}

TEST_F(WatchdogTest, SleepInterruptsWithTheNotification) {
  struct Case {
    std::vector<std::string> langs;
    const char* title;
    const char* body;
  };
  // The first preferred language decides: "en-GB" before "de" gives English, "de-CH" before "en"
  // gives German. An empty list gives German too.
  const std::vector<Case> cases = {
      {{}, "Aufnahme unterbrochen", "Öffne den Tamo, um die Aufnahme fortzusetzen."},
      {{"de-CH", "en"}, "Aufnahme unterbrochen", "Öffne den Tamo, um die Aufnahme fortzusetzen."},
      {{"en-GB", "de"}, "Recording interrupted", "Open Tamo to continue the recording."},
  };
  // The notifier keeps what earlier rounds posted, so this counter both gives the expected total
  // and points at the newest entry.
  size_t posted = 0;
  for (const auto& c : cases) {
    locale->set_preferred_languages(c.langs);
    Events::get().clear();
    ASSERT_TRUE(engine("start", args()));
    workspace->post_will_sleep();
    ASSERT_TRUE(Events::get().wait("interrupted"));
    // Waited for separately, because the event alone does not promise that the capture has already
    // ended. The same goes for the notification below.
    ASSERT_TRUE(await([&] { return !macos::is_recording(); }));
    EXPECT_EQ(Events::get().of("interrupted")[0],
              base::json({{"type", "interrupted"}, {"meetingId", guid(1)}, {"reason", "sleep"}}));
    ASSERT_TRUE(await([&] { return notifier->posted().size() == posted + 1; }));
    const auto n = notifier->posted()[posted++].notification;
    EXPECT_EQ(n.id, "tamo-recorder-interrupted");
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
  }
  // A second sleep finds nothing to interrupt.
  Events::get().clear();
  workspace->post_will_sleep();
  // Real time, since there is no event to wait for when nothing should happen.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Events::get().of("interrupted").empty());
  EXPECT_EQ(notifier->posted().size(), posted);
  // The observer is installed once.
  EXPECT_EQ(workspace->observer_count(), 1u);
}

TEST_F(WatchdogTest, InterruptionNotificationFollowsTheAuthorization) {
  using A = platform::notify::Authorization;
  // `posted` is what should follow from the other two: only an authorized or provisional state
  // lets the notification through, and even then not without an app identity.
  struct Case {
    A authorization;
    bool identity;
    bool posted;
  };
  const std::vector<Case> cases = {
      {A::authorized, true, true},     {A::provisional, true, true}, {A::ephemeral, true, false},
      {A::not_determined, true, false}, {A::denied, true, false},    {A::authorized, false, false},
  };
  locale->set_preferred_languages({"en-US"});
  for (const auto& c : cases) {
    const std::string what = std::to_string(int(c.authorization)) + (c.identity ? "" : " without identity");
    notifier->set_authorization(c.authorization);
    notifier->set_app_identity(c.identity);
    Events::get().clear();
    // Counted anew in each round, because posted notifications stay in the list.
    const size_t before = notifier->posted().size();
    ASSERT_TRUE(engine("start", args()));
    // Called directly instead of through the workspace, and finished when it returns: the checks
    // below need no wait.
    macos::interrupt("quit");
    // The event is sent whether or not the notification may be shown.
    ASSERT_EQ(Events::get().of("interrupted").size(), 1u) << what;
    EXPECT_EQ(notifier->posted().size(), before + (c.posted ? 1 : 0)) << what;
    if (c.posted) {
      const auto n = notifier->posted().back().notification;
      EXPECT_EQ(n.id, "tamo-recorder-interrupted") << what;
      EXPECT_EQ(n.title, "Recording interrupted") << what;
      EXPECT_EQ(n.body, "Open Tamo to continue the recording.") << what;
    }
  }
}

TEST_F(WatchdogTest, QuitWithoutPermissionStillReportsTheInterruption) {
  notifier->set_authorization(platform::notify::Authorization::denied);
  ASSERT_TRUE(engine("start", args()));
  // Two frames, less than a chunk. The quit must still write them, which the single chunk event
  // below shows.
  ASSERT_EQ(audio->feed_default_input({sine(2048, 440, 48000, 0.3)}), 1u);
  macos::interrupt("quit");
  EXPECT_FALSE(macos::is_recording());
  ASSERT_EQ(Events::get().of("interrupted").size(), 1u);
  EXPECT_EQ(Events::get().of("interrupted")[0]["reason"], "quit");
  EXPECT_EQ(Events::get().of("chunk").size(), 1u);
  EXPECT_TRUE(notifier->posted().empty());
  // Nothing runs any more, so a second call must not report the interruption again.
  macos::interrupt("quit");
  EXPECT_EQ(Events::get().of("interrupted").size(), 1u);
}

}  // namespace
}  // namespace engine_test
