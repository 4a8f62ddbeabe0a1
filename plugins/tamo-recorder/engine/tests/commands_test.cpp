// The command entry: argument checks, state errors, the start fall-backs and what a
// failed start leaves behind.
#include "engine_support.hpp"

#include "engine/capture.hpp"

namespace engine_test {
namespace {

using macos::engine;

// Folds success and error into one string, so a failed comparison prints the error that came back
// instead of a bare false.
std::string word(const macos::CommandResult& r) { return r ? std::string("<ok>") : std::string(r.error()); }

TEST_F(EngineTest, UnknownCommandsAreUnavailable) {
  // Command names are matched exactly, including case: "Start" and "STOP" are unknown although
  // "start" and "stop" exist, and so is "monitor_start" beside "monitorStart".
  for (const char* cmd : {"Start", "", "STOP", "monitor_start", "startRecording"}) {
    EXPECT_EQ(word(engine(cmd, {})), "unavailable") << cmd;
  }
}

struct ArgCase {
  const char* name;
  // Changes one field of an otherwise complete argument object, so a refusal can be traced to that
  // field.
  std::function<void(base::json&)> edit;
  bool ok;
};

TEST_F(EngineTest, StartArgumentsAreCheckedBeforeAnythingHappens) {
  // The numeric fields differ in strictness. sampleRate takes a fraction, while bitRate must be
  // stored as an integer: 32000.0 is refused although its value is whole. A bitRate of 1 << 63 is
  // one more than a signed 64-bit integer holds, and -5 passes; framesPerChunk refuses -1 and 1 <<
  // 32, the first value beyond 32 bits. A null source is accepted like an absent one, and a
  // wrongly typed inputId or elapsedSeconds does not stop the start.
  const std::vector<ArgCase> cases = {
      {"complete", [](base::json&) {}, true},
      {"no meetingId", [](base::json& a) { a.erase("meetingId"); }, false},
      {"meetingId number", [](base::json& a) { a["meetingId"] = 7; }, false},
      {"no dir", [](base::json& a) { a.erase("dir"); }, false},
      {"sampleRate text", [](base::json& a) { a["sampleRate"] = "48000"; }, false},
      {"sampleRate fraction", [](base::json& a) { a["sampleRate"] = 48000.5; }, true},
      {"bitRate fraction", [](base::json& a) { a["bitRate"] = 32000.5; }, false},
      {"bitRate float", [](base::json& a) { a["bitRate"] = 32000.0; }, false},
      {"bitRate too large", [](base::json& a) { a["bitRate"] = uint64_t{1} << 63; }, false},
      {"bitRate negative", [](base::json& a) { a["bitRate"] = -5; }, true},
      {"framesPerChunk negative", [](base::json& a) { a["framesPerChunk"] = -1; }, false},
      {"framesPerChunk over 32 bits", [](base::json& a) { a["framesPerChunk"] = uint64_t{1} << 32; }, false},
      {"segment missing", [](base::json& a) { a.erase("segment"); }, false},
      {"startIndex text", [](base::json& a) { a["startIndex"] = "0"; }, false},
      {"source malformed", [](base::json& a) { a["source"] = {{"kind", "everything"}}; }, false},
      {"source null", [](base::json& a) { a["source"] = nullptr; }, true},
      {"inputId number ignored", [](base::json& a) { a["inputId"] = 5; }, true},
      {"elapsedSeconds text ignored", [](base::json& a) { a["elapsedSeconds"] = "x"; }, true},
  };
  for (const auto& c : cases) {
    base::json a = args();
    c.edit(a);
    auto r = engine("start", a);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << word(r);
    if (!c.ok) {
      EXPECT_EQ(word(r), "unavailable") << c.name;
      // A refused start must not have got as far as opening the microphone, not even for a moment
      // that ends with the error.
      EXPECT_TRUE(audio->mic_engines().empty()) << c.name;
    }
    // Ends the capture of an accepted case; without it the next start would answer "busy". After a
    // refused case it has nothing to end and still answers ok.
    engine("discard", {});
    EXPECT_FALSE(macos::is_recording()) << c.name;
  }
}

// Calls the argument reader directly and needs no simulated machine, hence a plain TEST without
// the fixture.
TEST(StartArgs, ChannelsAndEffectiveSystemAudio) {
  base::json a{{"meetingId", "m"}, {"dir", "/tmp"}, {"sampleRate", 16000}, {"bitRate", 32000},
               {"framesPerChunk", 156}, {"segment", 2}, {"startIndex", 5}};
  struct Case {
    base::json channels;
    uint8_t expect;
  };
  // The integer 2 alone gives two channels. Other values become mono instead of an error: 3, the
  // float 2.0, the text "2" and null.
  for (const auto& c : std::vector<Case>{{2, 2}, {3, 1}, {1, 1}, {2.0, 1}, {"2", 1}, {nullptr, 1}}) {
    base::json x = a;
    x["channels"] = c.channels;
    auto s = macos::read_start_args(x);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->channels, c.expect) << c.channels.dump();
  }
  auto s = macos::read_start_args(a);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->segment, 2u);
  EXPECT_EQ(s->start_index, 5u);
  // With neither systemAudio nor source given, system audio stays off and the source is left unset
  // rather than filled with a default.
  EXPECT_FALSE(s->system_audio);
  EXPECT_FALSE(s->source);

  // The flag without a source means the sound of the whole system, so the reader fills in the
  // source kind All.
  base::json sys = a;
  sys["systemAudio"] = true;
  s = macos::read_start_args(sys);
  ASSERT_TRUE(s && s->source);
  EXPECT_TRUE(s->system_audio);
  EXPECT_EQ(s->source->kind, recorder_core::source::Kind::All);

  // A room source overrides the flag: systemAudio is still true in the arguments, yet the
  // effective value is false.
  sys["source"] = {{"kind", "room"}};
  s = macos::read_start_args(sys);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->system_audio);

  // The reverse also holds: a source of kind "all" does not switch system audio on without the
  // flag, though the source itself is kept. A negative elapsedSeconds is raised to 0, so -3.5
  // reads as 0.0.
  base::json off = a;
  off["source"] = {{"kind", "all"}};
  off["elapsedSeconds"] = -3.5;
  s = macos::read_start_args(off);
  ASSERT_TRUE(s && s->source);
  EXPECT_FALSE(s->system_audio);
  EXPECT_EQ(s->elapsed_seconds, 0.0);
}

TEST_F(EngineTest, StopAndDiscardWithNothingRunningAnswerOk) {
  EXPECT_EQ(*engine("stop", {}), base::json({{"ok", true}}));
  // discard takes null in place of an argument object.
  EXPECT_EQ(*engine("discard", nullptr), base::json({{"ok", true}}));
}

// Without an audio platform nothing can be held: the commands that only act on what is
// held answer as they do when idle, the others are unavailable.
TEST_F(EngineTest, WithoutAnAudioPlatformIdleAnswersStay) {
  // Replaces the machine installed by SetUp with a platform whose members are all unset. This is
  // accepted because no capture is running.
  ASSERT_TRUE(macos::install_platform(macos::Platform{}));
  struct Case {
    const char* cmd;
    const char* answer;
  };
  for (const auto& c : std::vector<Case>{{"stop", "<ok>"},
                                         {"discard", "<ok>"},
                                         {"monitorStop", "<ok>"},
                                         {"pause", "invalid"},
                                         {"resume", "invalid"},
                                         {"prepare", "unavailable"},
                                         {"start", "unavailable"},
                                         {"listInputs", "unavailable"},
                                         {"monitorStart", "unavailable"}}) {
    // start gets complete arguments so that "unavailable" comes from the missing platform; with an
    // empty object the argument check would give the same word and prove nothing.
    const base::json a = std::string_view(c.cmd) == "start" ? args() : base::json::object();
    EXPECT_EQ(word(engine(c.cmd, a)), c.answer) << c.cmd;
  }
  EXPECT_FALSE(macos::is_recording());
  // Puts the simulated machine back, so the fixture's own audio is the installed one again when
  // TearDown runs.
  install();
}

TEST_F(EngineTest, PauseAndResumeStateErrors) {
  // Both commands need a capture. With one, each is valid in one state: resume while paused, pause
  // while running. A repeat is refused with "invalid" rather than ignored.
  EXPECT_EQ(word(engine("pause", {})), "invalid");
  EXPECT_EQ(word(engine("resume", {})), "invalid");
  ASSERT_TRUE(engine("start", args()));
  EXPECT_EQ(word(engine("resume", {})), "invalid");
  EXPECT_TRUE(engine("pause", {}));
  EXPECT_EQ(word(engine("pause", {})), "invalid");
  // The power hold is given up for the length of the pause and taken anew by resume, so the
  // machine is kept awake while recording and not while paused.
  EXPECT_EQ(power->held().size(), 0u);
  EXPECT_TRUE(engine("resume", {}));
  EXPECT_EQ(power->held().size(), 1u);
  EXPECT_TRUE(macos::is_recording());
}

TEST_F(EngineTest, StartAnswersAndHoldsTheCapture) {
  auto r = engine("start", args());
  ASSERT_TRUE(r) << word(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["inputName"], "Built-in Microphone");
  EXPECT_EQ((*r)["inputFallback"], false);
  EXPECT_EQ((*r)["sourceMode"], "room");
  EXPECT_TRUE((*r)["route"].is_object());
  EXPECT_TRUE(macos::is_recording());
  // Another meeting id makes no difference: one capture at a time, whoever asks. prepare is
  // refused in the same way.
  EXPECT_EQ(word(engine("start", args(guid(2)))), "busy");
  EXPECT_EQ(word(engine("prepare", {})), "busy");
  // taken() counts holds over the whole test and held() the current ones. Exactly one taken shows
  // that the two refused commands did not take a hold and give it back.
  ASSERT_EQ(power->taken(), 1u);
  ASSERT_EQ(power->held().size(), 1u);
  EXPECT_EQ(power->held().begin()->second, "Tamo: Besprechungsaufnahme");
  EXPECT_TRUE(engine("stop", {}));
  EXPECT_FALSE(macos::is_recording());
  EXPECT_EQ(power->held().size(), 0u);
  EXPECT_TRUE(audio->mic_engines().empty());
}

// Walks through the permission states in turn. With not_determined the engine asks, and
// set_mic_answer fixes what the simulated user replies; the result then matches the fixed states.
TEST_F(EngineTest, PrepareChecksPermissionAndDevice) {
  EXPECT_TRUE(engine("prepare", {}));
  audio->set_mic_authorization(pa::MicAuthorization::denied);
  EXPECT_EQ(word(engine("prepare", {})), "mic_denied");
  audio->set_mic_authorization(pa::MicAuthorization::not_determined);
  audio->set_mic_answer(true);
  EXPECT_TRUE(engine("prepare", {}));
  audio->set_mic_authorization(pa::MicAuthorization::not_determined);
  audio->set_mic_answer(false);
  EXPECT_EQ(word(engine("prepare", {})), "mic_denied");
  audio->set_mic_authorization(pa::MicAuthorization::authorized);
  // Permission is granted again first, so the answer can come from the missing device alone.
  audio->set_capture_device(false);
  EXPECT_EQ(word(engine("prepare", {})), "mic_missing");
}

// The permission request is left unanswered, and the engine's wait runs on the manual clock, so a
// wait of ten minutes passes without real delay.
TEST_F(EngineTest, PermissionWithoutAnAnswerEndsAfterTheWait) {
  // The cast fails if the fixture was set up with another kind of clock; the test needs advance().
  auto manual = std::dynamic_pointer_cast<base::ManualClock>(clock_);
  ASSERT_TRUE(manual);
  audio->set_mic_authorization(pa::MicAuthorization::not_determined);
  audio->set_mic_answer(std::nullopt);
  std::atomic<bool> done{false};
  // Written by the worker and read after join(), which orders the two accesses, so a plain string
  // is enough. done is read while the worker still runs and therefore has to be atomic.
  std::string answer;
  std::thread t([&] {
    answer = word(engine("prepare", {}));
    done = true;
  });
  while (audio->mic_requests() == 0) std::this_thread::sleep_for(1ms);
  // The loop above waited until the request was made, so the time is not advanced before the
  // engine has asked. 599 s plus the 1 s below make 600 s: the first step stays just inside the
  // wait, the second reaches its end.
  manual->advance(std::chrono::milliseconds(599'000));
  // Real time, in which an answer given too early would become visible.
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(done.load());
  manual->advance(std::chrono::milliseconds(1'000));
  t.join();
  EXPECT_EQ(answer, "mic_denied");
}

// One stage of opening the microphone that is made to fail, with a name for the failure message.
struct MicFault {
  const char* name;
  sim::Fault fault;
};

TEST_F(EngineTest, MicrophoneMissingLeavesNothingRunning) {
  // Earlier captures of this process are halted; their encode threads end.
  ASSERT_TRUE(await_true([] { return threads_named("tamo-rec-encode") == 0; }));
  // The three faults strike at different stages of the microphone's start, so each leaves a
  // different amount to undo. The caller sees the same "mic_missing" for them, and the same empty
  // state must remain.
  for (const auto& c : std::vector<MicFault>{{"engine", sim::Fault::mic_engine},
                                             {"format", sim::Fault::mic_format},
                                             {"start", sim::Fault::mic_start}}) {
    // Good for one failure, so each case begins with a working machine apart from its own fault.
    audio->fail_next(c.fault);
    EXPECT_EQ(word(engine("start", args())), "mic_missing") << c.name;
    EXPECT_FALSE(macos::is_recording()) << c.name;
    EXPECT_TRUE(audio->mic_engines().empty()) << c.name;
    EXPECT_EQ(power->held().size(), 0u) << c.name;
    // The encode loop was discarded and its thread has ended.
    EXPECT_TRUE(await_true([&] { return threads_named("tamo-rec-encode") == 0; })) << c.name;
  }
  // No fault is pending any more; the start fails because the machine has no microphone left.
  audio->remove_device(mic);
  EXPECT_EQ(word(engine("start", args())), "mic_missing");
}

TEST_F(EngineTest, RefusedTapFailsWithoutTheOptionalFlag) {
  // Earlier captures of this process are halted; their encode threads end.
  ASSERT_TRUE(await_true([] { return threads_named("tamo-rec-encode") == 0; }));
  // Refuses each process tap, not just the next one, because the second start below has to meet
  // the same refusal.
  audio->fail_always(sim::Fault::process_tap);
  base::json a = args();
  a["systemAudio"] = true;
  EXPECT_EQ(word(engine("start", a)), "system_audio_denied");
  EXPECT_FALSE(macos::is_recording());
  // The thread ends on its own schedule after the error was returned, hence a bounded wait rather
  // than a direct check.
  EXPECT_TRUE(await_true([&] { return threads_named("tamo-rec-encode") == 0; }));
  EXPECT_TRUE(audio->mic_engines().empty());
  EXPECT_TRUE(audio->taps().empty());
  EXPECT_TRUE(audio->aggregates().empty());
  EXPECT_EQ(power->held().size(), 0u);

  // With this flag a refused tap costs just the system audio: the start succeeds and reports
  // "room", so the caller can tell that the microphone is recorded alone.
  a["systemAudioOptional"] = true;
  auto r = engine("start", a);
  ASSERT_TRUE(r) << word(r);
  EXPECT_EQ((*r)["sourceMode"], "room");
  EXPECT_TRUE(macos::is_recording());
}

TEST_F(EngineTest, RoomSourceMakesNoTap) {
  base::json a = args();
  a["systemAudio"] = true;
  // The flag asks for system audio and the source declines it; the source wins.
  a["source"] = {{"kind", "room"}};
  auto r = engine("start", a);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["sourceMode"], "room");
  // Looks at attempts rather than at existing taps, since a tap made and destroyed again would
  // leave taps() empty too.
  EXPECT_TRUE(audio->tap_attempts().empty());
}

TEST_F(EngineTest, GlobalTapExcludesThisProcess) {
  // Pid 100 is the one build_machine declares as the engine's own, so this process stands for the
  // recorder itself.
  const auto self = audio->add_process({.pid = 100, .bundle_id = "app.tamo"});
  base::json a = args();
  a["systemAudio"] = true;
  auto r = engine("start", a);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["sourceMode"], "all");
  ASSERT_EQ(audio->tap_attempts().size(), 1u);
  EXPECT_TRUE(audio->tap_attempts()[0].global);
  // For a global tap the process list names what is left out. Listing the engine's own process
  // keeps its playback out of the recording.
  EXPECT_EQ(audio->tap_attempts()[0].processes, std::vector<pa::ObjectId>{self});
  ASSERT_EQ(audio->aggregates().size(), 1u);
  const auto d = audio->aggregates()[0].desc;
  EXPECT_EQ(d.name, "Tamo Systemton");
  // The first try at an aggregate device has neither automatic tap start nor a master; a retry
  // after a refusal sets both.
  EXPECT_FALSE(d.tap_auto_start);
  EXPECT_FALSE(d.master);
  EXPECT_EQ(audio->io_procs().size(), 1u);
  EXPECT_TRUE(engine("stop", {}));
  // stop takes down the chain of tap, aggregate device and IO procedure; none of them may outlive
  // the capture.
  EXPECT_TRUE(audio->taps().empty());
  EXPECT_TRUE(audio->aggregates().empty());
  EXPECT_TRUE(audio->io_procs().empty());
}

TEST_F(EngineTest, AppsSourceTapsTheMatchingProcessesOrFallsBackToAll) {
  base::json a = args();
  a["systemAudio"] = true;
  // No process has this bundle id yet. A source that matches nothing falls back to the global tap
  // and reports "all" instead of recording silence or failing.
  a["source"] = {{"kind", "apps"}, {"bundleIds", {"com.example.meet"}}};
  auto r = engine("start", a);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["sourceMode"], "all");
  engine("stop", {});

  const auto p1 = audio->add_process({.pid = 200, .bundle_id = "com.example.meet"});
  // A helper whose id extends the wanted one after a dot belongs to the application, so both
  // processes are tapped. "org.other" must stay out.
  const auto p2 = audio->add_process({.pid = 201, .bundle_id = "com.example.meet.helper"});
  audio->add_process({.pid = 202, .bundle_id = "org.other"});
  r = engine("start", a);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["sourceMode"], "apps");
  const auto attempts = audio->tap_attempts();
  ASSERT_FALSE(attempts.empty());
  // Attempts of the earlier start are still in the list, so the latest one is taken from the back.
  EXPECT_FALSE(attempts.back().global);
  auto expect = std::vector<pa::ObjectId>{p1, p2};
  // The engine passes process ids in ascending order, so the expectation is sorted instead of
  // relying on how the simulation numbers them.
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(attempts.back().processes, expect);
  engine("stop", {});

  // A refused per-application tap falls back to the global one.
  audio->fail_next(sim::Fault::process_tap);
  r = engine("start", a);
  ASSERT_TRUE(r);
  // Only the next tap was made to fail, so the second, global try of the same start succeeds.
  EXPECT_EQ((*r)["sourceMode"], "all");
}

TEST_F(EngineTest, RefusedAggregateIsRetriedWithTheSystemOutputAsClock) {
  // A system output that differs from the default output lets the test tell which of the two
  // becomes the clock: "spk-alerts" and not "spk-builtin".
  const auto alerts = audio->add_device(sim::speaker("spk-alerts", "Alerts", 44100));
  audio->set_default_system_output(alerts);
  audio->fail_next(sim::Fault::aggregate_device);
  base::json a = args();
  a["systemAudio"] = true;
  ASSERT_TRUE(engine("start", a));
  const auto attempts = audio->aggregate_attempts();
  ASSERT_EQ(attempts.size(), 2u);
  // The retry uses a fresh uid instead of the one that was just refused.
  EXPECT_NE(attempts[0].uid, attempts[1].uid);
  EXPECT_TRUE(attempts[1].tap_auto_start);
  // The system output serves both as master and as the single subdevice, since a device has to be
  // part of the aggregate to clock it.
  EXPECT_EQ(attempts[1].master, std::optional<std::string>("spk-alerts"));
  EXPECT_EQ(attempts[1].subdevices, std::vector<std::string>{"spk-alerts"});
  engine("stop", {});

  // Both refused: the process tap is destroyed again, nothing is left.
  audio->fail_next(sim::Fault::aggregate_device, 2);
  EXPECT_EQ(word(engine("start", a)), "system_audio_denied");
  EXPECT_TRUE(audio->taps().empty());
  EXPECT_TRUE(audio->aggregates().empty());
}

TEST_F(EngineTest, InputChoiceAndFallback) {
  const auto usb = audio->add_device(sim::microphone("mic-usb", "USB Mic", 44100, pa::transport::usb));
  base::json a = args();
  a["inputId"] = "mic-usb";
  auto r = engine("start", a);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["inputName"], "USB Mic");
  // A chosen device that is found is not a fallback, even though it is not the default input.
  EXPECT_EQ((*r)["inputFallback"], false);
  ASSERT_EQ(audio->mic_engines().size(), 1u);
  EXPECT_EQ(audio->mic_engines()[0].device, usb);
  engine("stop", {});

  // Ids are compared with their case, so "MIC-USB" is as unknown as "gone". Both record from the
  // default microphone, and inputFallback tells the caller that its choice was not honoured.
  for (const char* id : {"MIC-USB", "gone"}) {
    a["inputId"] = id;
    r = engine("start", a);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ((*r)["inputName"], "Built-in Microphone") << id;
    EXPECT_EQ((*r)["inputFallback"], true) << id;
    engine("stop", {});
  }

  // A named device does not depend on a default being set; this start would have nothing to fall
  // back to.
  audio->set_default_input(std::nullopt);
  a.erase("inputId");
  a["inputId"] = "mic-usb";
  r = engine("start", a);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["inputFallback"], false);
}

TEST_F(EngineTest, ListInputsSkipsOutputsAndTheEnginesOwnDevice) {
  const auto usb = audio->add_device(sim::microphone("mic-usb", "USB Mic"));
  (void)usb;
  base::json a = args();
  a["systemAudio"] = true;
  // A running capture with system audio has created its aggregate device. That device must not be
  // offered as an input, nor may the built-in speaker.
  ASSERT_TRUE(engine("start", a));
  auto r = engine("listInputs", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, base::json({{"inputs",
                             {{{"id", "mic-builtin"}, {"isDefault", true}, {"name", "Built-in Microphone"}},
                              {{"id", "mic-usb"}, {"isDefault", false}, {"name", "USB Mic"}}}}}));
}

TEST_F(EngineTest, OpenSettingsKinds) {
  EXPECT_TRUE(engine("openSettings", {{"kind", "microphone"}}));
  EXPECT_TRUE(engine("openSettings", {{"kind", "system-audio"}}));
  // Without a kind the microphone page is opened, as the third recorded address below confirms.
  EXPECT_TRUE(engine("openSettings", {}));
  EXPECT_EQ(word(engine("openSettings", {{"kind", "camera"}})), "invalid");
  // Three openings for four commands: the unknown kind is refused before anything is opened.
  ASSERT_EQ(workspace->opened().size(), 3u);
  EXPECT_EQ(workspace->opened()[1], "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture");
  EXPECT_EQ(workspace->opened()[2], "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
  // A valid kind that the system fails to open answers "unavailable", which keeps it apart from
  // the "invalid" of a wrong argument.
  workspace->set_open_result(false);
  EXPECT_EQ(word(engine("openSettings", {{"kind", "microphone"}})), "unavailable");
}

TEST_F(EngineTest, EncodeThreadRefusedAnswersUnavailable) {
  {
    // The engine reads this list through the refuse_thread callback under the same mutex. As the
    // callback looks at the live list, no new install is needed.
    std::lock_guard l(refuse_mu);
    refused = {"tamo-rec-encode"};
  }
  EXPECT_EQ(word(engine("start", args())), "unavailable");
  EXPECT_FALSE(macos::is_recording());
  EXPECT_TRUE(audio->mic_engines().empty());
}

// Without its encoder (its module missing from the install) a start is refused before
// anything runs, rather than recording nothing under an "ok".
TEST_F(EngineTest, AStartWithoutAnEncoderIsRefusedBeforeAnythingRuns) {
  codec_ready = [] { return std::expected<void, std::string>(std::unexpect, "libtamo-codec.so: not found"); };
  // codec_ready is copied into the platform at install, so changing the member takes effect only
  // after installing again.
  install();
  ASSERT_TRUE(await_true([] { return threads_named("tamo-rec-encode") == 0; }));  // earlier tests' captures
  EXPECT_EQ(word(engine("start", args())), "unavailable");
  EXPECT_FALSE(macos::is_recording());
  // Checked without waiting: the encode thread must not have been started at all, whereas a wait
  // would also accept one that started and ended.
  EXPECT_TRUE(threads_named("tamo-rec-encode") == 0);
  EXPECT_TRUE(audio->mic_engines().empty());
  EXPECT_EQ(power->held().size(), 0u);
  EXPECT_TRUE(chunk_files().empty());
  // Once it can be loaded, the next start records.
  codec_ready = [] { return std::expected<void, std::string>(); };
  // Permitted because the refused start left no capture running; during one the install would be
  // refused.
  install();
  EXPECT_TRUE(engine("start", args()));
  EXPECT_TRUE(macos::is_recording());
}

// A start whose watchdog cannot be started must not leave the microphone recording.
TEST_F(EngineTest, WatchdogRefusedHaltsTheCapture) {
  {
    std::lock_guard l(refuse_mu);
    refused = {"tamo-rec-watch"};
  }
  // Earlier captures of this process are halted; their encode threads end.
  ASSERT_TRUE(await_true([] { return threads_named("tamo-rec-encode") == 0; }));
  base::json a = args();
  // System audio is on so that a tap and its IO procedure are part of what has to be undone.
  a["systemAudio"] = true;
  EXPECT_EQ(word(engine("start", a)), "unavailable");
  EXPECT_FALSE(macos::is_recording());
  // The wait before the start brought the count to zero, so a thread seen here could only belong
  // to this start.
  EXPECT_TRUE(await_true([&] { return threads_named("tamo-rec-encode") == 0; }));
  EXPECT_TRUE(audio->mic_engines().empty());
  EXPECT_TRUE(audio->taps().empty());
  EXPECT_TRUE(audio->io_procs().empty());
  EXPECT_EQ(power->held().size(), 0u);
  // Nothing of it is written.
  EXPECT_TRUE(chunk_files().empty());
}

// The running capture uses the installed platform, so replacing it underneath is refused even when
// the new one has the same audio object.
TEST_F(EngineTest, InstallingIsRefusedWhileACaptureRuns) {
  ASSERT_TRUE(engine("start", args()));
  macos::Platform p;
  p.audio = audio;
  EXPECT_FALSE(macos::install_platform(p));
  engine("stop", {});
  // After stop the same kind of call is accepted; the helper asserts it.
  install();
}

}  // namespace
}  // namespace engine_test
