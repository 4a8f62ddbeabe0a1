/*
 * Exercises a simulated audio system: its device and process tables, listeners, microphone
 * engines, permission requests and system-audio taps. A test sets up state in the sim, feeds
 * samples or changes a property, and compares what its recorder or sink collected. The sim notes
 * misuse as violations, and the shared fixture fails any test that leaves one behind, so tests
 * that provoke misuse clear the list themselves. The last group races a feeder thread against each
 * kind of stop, to show that no block runs after the stop has returned.
 */
#include "audio/sim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::audio::sim {
namespace {

using Events = std::vector<Property>;

// Records what a listener saw.
struct Recorder {
  // Held both when an event is appended and when the list is taken, so the block may run on
  // another thread than the test.
  std::mutex m;
  Events seen;
  // The block keeps a pointer to this recorder, so the recorder has to exist for as long as the
  // listener can fire.
  ListenerBlock block() {
    return [this](Property p) {
      std::lock_guard l(m);
      seen.push_back(p);
    };
  }
  // Leaves the list empty, so each call returns just the events since the previous one. The step
  // table further down relies on this to compare one step at a time.
  Events take() {
    std::lock_guard l(m);
    return std::exchange(seen, {});
  }
};

// Gives each test two microphones and a speaker. The built-in microphone runs at 48000 and the USB
// one at 44100, so a test can tell from the rate which of them an engine follows.
struct Fixture : ::testing::Test {
  // As a member, the sim outlives the engines, recorders and sinks that a test body declares as
  // locals.
  SimAudio sim;
  ObjectId mic = 0, usb = 0, out = 0;

  void SetUp() override {
    mic = sim.add_device(microphone("BuiltInMic", "MacBook Microphone"));
    usb = sim.add_device(microphone("USB-1234", "Yeti", 44100, transport::usb));
    out = sim.add_device(speaker("BuiltInSpeaker", "MacBook Speakers", 48000, transport::builtin,
                                 data_source::internal_speaker));
    // Defaults are set by object id, so the devices have to be added first.
    sim.set_default_input(mic);
    sim.set_default_output(out);
    sim.set_default_system_output(out);
  }
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list. A test that causes a violation on purpose must call clear_violations before it
  // ends.
  void TearDown() override { EXPECT_TRUE(sim.violations().empty()) << sim.violations().front(); }
};

// --- tables and listeners ----------------------------------------------------------------

using SimTables = Fixture;

// Getters with an optional result answer nullopt for an unknown object. The others answer a
// neutral value: 0, -1, false or an empty string.
TEST_F(SimTables, UnreadablePropertiesReadAsAbsentOrNeutral) {
  const ObjectId nothing = 9999;
  EXPECT_EQ(sim.device_uid(nothing), std::nullopt);
  EXPECT_EQ(sim.device_name(nothing), std::nullopt);
  EXPECT_EQ(sim.stream_count(nothing, Scope::input), std::nullopt);
  EXPECT_FALSE(sim.device_alive(nothing));
  EXPECT_EQ(sim.nominal_rate(nothing), 0.0);
  EXPECT_EQ(sim.transport_type(nothing), 0u);
  EXPECT_EQ(sim.data_source(nothing, Scope::output), 0u);
  EXPECT_EQ(sim.process_pid(nothing), -1);
  EXPECT_EQ(sim.process_bundle_id(nothing), "");
  EXPECT_FALSE(sim.process_running_input(nothing));
  EXPECT_FALSE(sim.process_running_output(nothing));
  EXPECT_EQ(sim.process_input_devices(nothing), std::nullopt);
  EXPECT_EQ(sim.process_object_for_pid(777), std::nullopt);
  EXPECT_EQ(sim.executable_path(777), std::nullopt);
  EXPECT_EQ(sim.responsible_pid(777), 0);
  EXPECT_EQ(sim.bundle_id_at("/Applications/None.app"), std::nullopt);

  // A device whose name and streams cannot be read.
  Device odd;
  odd.uid = "Odd";
  // An unreadable stream list differs from an empty one: the count here is nullopt, while the
  // fixture's speaker reports 0 input streams.
  odd.input_streams = std::nullopt;
  odd.nominal_rate = 0;
  ObjectId id = sim.add_device(odd);
  EXPECT_EQ(sim.device_name(id), std::nullopt);
  EXPECT_EQ(sim.stream_count(id, Scope::input), std::nullopt);
  EXPECT_EQ(sim.nominal_rate(id), 0.0);
}

TEST_F(SimTables, DevicesKeepTheirOrderAndProperties) {
  EXPECT_EQ(sim.devices(), (std::vector<ObjectId>{mic, usb, out}));
  EXPECT_EQ(sim.device_uid(usb), "USB-1234");
  EXPECT_EQ(sim.device_name(usb), "Yeti");
  EXPECT_EQ(sim.stream_count(usb, Scope::input), 1u);
  EXPECT_EQ(sim.stream_count(out, Scope::input), 0u);
  EXPECT_EQ(sim.nominal_rate(usb), 44100.0);
  EXPECT_EQ(sim.transport_type(usb), transport::usb);
  EXPECT_EQ(sim.transport_type(usb), fourcc("usb "));
  EXPECT_EQ(sim.data_source(out, Scope::output), data_source::internal_speaker);
  EXPECT_EQ(sim.default_input(), mic);
  EXPECT_EQ(sim.default_output(), out);
  EXPECT_EQ(sim.default_system_output(), out);
}

// Runs one change at a time and compares the exact events on three listeners: the system and the
// two microphones. Setting a value that is already in place must fire nothing, and neither must a
// new name or a process property.
TEST_F(SimTables, ChangesFireTheListenersTheSystemWould) {
  Recorder sys, dev_mic, dev_usb;
  sim.add_system_listener(sys.block());
  sim.add_device_listener(mic, dev_mic.block());
  sim.add_device_listener(usb, dev_usb.block());

  struct Step {
    const char* what;
    std::function<void()> act;
    Events system, on_mic, on_usb;
  };
  // Captured by reference and filled by the add steps, so later steps act on the ids those
  // returned. The steps therefore depend on their order.
  ObjectId proc = 0, hp = 0;
  // Events are compared as ordered lists. Unplugging the default input has to report default_input
  // before devices, while the listener on the device itself sees only alive.
  const Step steps[] = {
      {"add device", [&] { hp = sim.add_device(speaker("HP", "Headphones")); }, {Property::devices}, {}, {}},
      {"default output", [&] { sim.set_default_output(hp); }, {Property::default_output}, {}, {}},
      {"same default output again", [&] { sim.set_default_output(hp); }, {}, {}, {}},
      {"system output", [&] { sim.set_default_system_output(hp); }, {Property::default_system_output}, {}, {}},
      {"default input", [&] { sim.set_default_input(usb); }, {Property::default_input}, {}, {}},
      {"rate", [&] { sim.update_device(mic, [](Device& d) { d.nominal_rate = 44100; }); }, {}, {Property::nominal_rate}, {}},
      {"same rate", [&] { sim.update_device(mic, [](Device& d) { d.nominal_rate = 44100; }); }, {}, {}, {}},
      {"streams", [&] { sim.update_device(mic, [](Device& d) { d.input_channels = 2; }); }, {}, {Property::stream_configuration}, {}},
      {"name only", [&] { sim.update_device(mic, [](Device& d) { d.name = "Renamed"; }); }, {}, {}, {}},
      {"alive", [&] { sim.update_device(mic, [](Device& d) { d.alive = false; }); }, {}, {Property::alive}, {}},
      {"add process", [&] { proc = sim.add_process({0, 501, "us.zoom.xos"}); }, {Property::process_list}, {}, {}},
      {"process property", [&] { sim.update_process(proc, [](Process& p) { p.running_input = true; }); }, {}, {}, {}},
      {"remove process", [&] { sim.remove_process(proc); }, {Property::process_list}, {}, {}},
      {"restart", [&] { sim.restart_service(); }, {Property::service_restarted}, {}, {}},
      {"unplug the default input",
       [&] { sim.remove_device(usb); },
       {Property::default_input, Property::devices},
       {},
       {Property::alive}},
      {"unplug a gone device", [&] { sim.remove_device(usb); }, {}, {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(sys.take(), s.system);
    EXPECT_EQ(dev_mic.take(), s.on_mic);
    EXPECT_EQ(dev_usb.take(), s.on_usb);
  }
  // The unplug leaves no default input. The built-in microphone is still listed, but an earlier
  // step marked it as not alive.
  EXPECT_EQ(sim.default_input(), std::nullopt);
  EXPECT_FALSE(sim.device_alive(usb));
}

TEST_F(SimTables, RemovedListenerNeverFiresAgain) {
  Recorder a, b;
  ListenerId la = sim.add_system_listener(a.block());
  ListenerId lb = sim.add_device_listener(mic, b.block());
  // System and device listeners are removed through the same call, which takes only an id, so the
  // ids must differ across both kinds.
  EXPECT_NE(la, 0u);
  EXPECT_NE(la, lb);
  EXPECT_EQ(sim.listener_count(), 2u);
  EXPECT_EQ(sim.device_listener_count(mic), 1u);
  sim.remove_listener(la);
  sim.remove_listener(lb);
  EXPECT_EQ(sim.listener_count(), 0u);
  // Both changes are real ones, from one device to another and from 48000 to 96000. A repeated
  // value would fire nothing and the test would prove nothing.
  sim.set_default_input(usb);
  sim.update_device(mic, [](Device& d) { d.nominal_rate = 96000; });
  EXPECT_TRUE(a.take().empty());
  EXPECT_TRUE(b.take().empty());
}

// The bad call returns normally and leaves a message in the violation list, which is cleared here
// so that TearDown passes.
TEST_F(SimTables, RemovingAnUnknownListenerIsAViolation) {
  sim.remove_listener(12345);
  ASSERT_EQ(sim.violations().size(), 1u);
  EXPECT_NE(sim.violations()[0].find("listener"), std::string::npos);
  sim.clear_violations();
}

TEST_F(SimTables, ListenerMayRemoveItselfWhileRunning) {
  // Declared before the block, which reads it by reference, because the id is known only once
  // add_system_listener has returned.
  ListenerId id = 0;
  int calls = 0;
  id = sim.add_system_listener([&](Property) {
    ++calls;
    // The removal is made from within the listener's own run. If it waited for that run to end, it
    // would wait for itself.
    sim.remove_listener(id);
  });
  sim.restart_service();
  // The second restart shows that the removal took effect: calls would be 2 if the listener were
  // still registered.
  sim.restart_service();
  EXPECT_EQ(calls, 1);
}

TEST_F(SimTables, ProcessesAndProcessInformation) {
  Process chrome{0, 600, "com.google.Chrome.helper", true, true, std::vector<ObjectId>{mic}};
  ObjectId c = sim.add_process(chrome);
  // The flags are input, then output: this process only plays. Its device list is nullopt, which
  // has to come back as nullopt and not as an empty list.
  ObjectId z = sim.add_process({0, 700, "us.zoom.xos", false, true, std::nullopt});
  EXPECT_EQ(sim.process_objects(), (std::vector<ObjectId>{c, z}));
  EXPECT_EQ(sim.process_pid(c), 600);
  EXPECT_EQ(sim.process_bundle_id(c), "com.google.Chrome.helper");
  EXPECT_TRUE(sim.process_running_input(c));
  EXPECT_FALSE(sim.process_running_input(z));
  EXPECT_TRUE(sim.process_running_output(z));
  EXPECT_EQ(sim.process_input_devices(c), std::vector<ObjectId>{mic});
  EXPECT_EQ(sim.process_input_devices(z), std::nullopt);
  // The lookup goes from a pid to the object id that add_process returned; the two are separate
  // numbers.
  EXPECT_EQ(sim.process_object_for_pid(700), z);

  sim.set_self_pid(42);
  sim.set_executable_path(600, "/Applications/Google Chrome.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper");
  sim.set_responsible_pid(600, 599);
  sim.set_bundle_at("/Applications/Google Chrome.app", "com.google.Chrome");
  EXPECT_EQ(sim.self_pid(), 42);
  EXPECT_EQ(sim.executable_path(600)->substr(0, 33), "/Applications/Google Chrome.app/C");
  EXPECT_EQ(sim.responsible_pid(600), 599);
  EXPECT_EQ(sim.bundle_id_at("/Applications/Google Chrome.app"), "com.google.Chrome");
  sim.set_bundle_at("/Applications/NoId.app", std::nullopt);
  EXPECT_EQ(sim.bundle_id_at("/Applications/NoId.app"), std::nullopt);
  sim.set_executable_path(600, std::nullopt);
  EXPECT_EQ(sim.executable_path(600), std::nullopt);
  // Lookups count even when they find nothing. The path was asked for twice, the second time after
  // it had been cleared, and the bundle was asked for once with an identifier and once without.
  Calls calls = sim.calls();
  EXPECT_EQ(calls.executable_path, 2u);
  EXPECT_EQ(calls.bundle_id_at, 2u);
  EXPECT_EQ(calls.responsible_pid, 1u);
  EXPECT_EQ(calls.process_objects, 1u);
}

// --- microphone --------------------------------------------------------------------------

struct MicSink {
  // Guards got, which the tap block appends to on whichever thread feeds the samples.
  std::mutex m;
  std::condition_variable cv;
  struct Got {
    uint32_t frames, channels;
    std::vector<std::vector<float>> samples;
    AudioTimeStamp time;
  };
  std::vector<Got> got;
  TapBlock block() {
    return [this](const PcmBuffer& b, const AudioTimeStamp& t) {
      Got g{b.frame_length, b.channel_count, {}, t};
      // Copies frame_length samples from each channel pointer, so the record does not depend on
      // the buffer once the block has returned. The copying is done before the lock is taken.
      for (auto* ch : b.channels) g.samples.emplace_back(ch, ch + b.frame_length);
      std::lock_guard l(m);
      got.push_back(std::move(g));
      cv.notify_all();
    };
  }
  size_t size() {
    std::lock_guard l(m);
    return got.size();
  }
};

using SimMic = Fixture;

// Follows the whole path: take the input format, install the tap, prepare, start, then feed. The
// feed returns 1 when the buffer reached the tap and 0 when no engine took it.
TEST_F(SimMic, FedSamplesArriveWithTheirHostTimes) {
  auto eng = sim.make_mic_engine();
  ASSERT_TRUE(eng);
  Format f = eng->input_format();
  EXPECT_EQ(f.sample_rate, 48000.0);
  EXPECT_EQ(f.channels, 1u);
  MicSink sink;
  eng->install_tap(4096, f, sink.block());
  eng->prepare();
  ASSERT_TRUE(eng->start().has_value());
  EXPECT_TRUE(eng->is_running());

  // The outer list holds channels and the inner ones samples, so this is 2 channels of 2 frames.
  // The tap sees the 2 channels that were fed, although the engine's input format says 1.
  EXPECT_EQ(sim.feed_input(mic, {{0.5f, -0.5f}, {0.25f, 0.75f}}, {123456789, true}), 1u);
  EXPECT_EQ(sim.feed_default_input({{0.1f}}), 1u);
  EXPECT_EQ(sim.feed_input(usb, {{1.0f}}), 0u);  // another device

  ASSERT_EQ(sink.size(), 2u);
  EXPECT_EQ(sink.got[0].frames, 2u);
  EXPECT_EQ(sink.got[0].channels, 2u);
  EXPECT_EQ(sink.got[0].samples, (std::vector<std::vector<float>>{{0.5f, -0.5f}, {0.25f, 0.75f}}));
  EXPECT_TRUE(sink.got[0].time.host_time_valid);
  EXPECT_EQ(sink.got[0].time.host_time, 123456789u);
  // The second feed passed no time stamp, and that has to arrive marked as not valid.
  EXPECT_FALSE(sink.got[1].time.host_time_valid);

  // The snapshot shows the device the engine recorded, here the default input since none was
  // chosen, along with the tap's settings and the number of starts.
  auto st = sim.mic_engines();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].device, mic);
  EXPECT_TRUE(st[0].tap_installed);
  EXPECT_EQ(st[0].tap_buffer_frames, 4096u);
  EXPECT_EQ(st[0].tap_format.sample_rate, 48000.0);
  EXPECT_EQ(st[0].starts, 1u);
}

TEST_F(SimMic, UnequalChannelsDeliverTheShortestLengthAndNoChannelsNoData) {
  auto eng = sim.make_mic_engine();
  MicSink sink;
  eng->install_tap(1024, eng->input_format(), sink.block());
  ASSERT_TRUE(eng->start());
  // Channels of 3 and 2 samples give 2 frames, as each channel must have a sample for every frame.
  // The third sample of the first channel is dropped.
  sim.feed_input(mic, {{1, 2, 3}, {4, 5}});
  // A feed without channels still calls the block, with 0 frames and 0 channels, so a tap block
  // has to cope with an empty buffer.
  sim.feed_input(mic, {});
  ASSERT_EQ(sink.size(), 2u);
  EXPECT_EQ(sink.got[0].frames, 2u);
  EXPECT_EQ(sink.got[1].frames, 0u);
  EXPECT_EQ(sink.got[1].channels, 0u);
  EXPECT_TRUE(sink.got[1].samples.empty());
}

// Delivery needs a tap and a running engine at the same time. Each step takes one of them away and
// expects the feed to return 0.
TEST_F(SimMic, NothingArrivesWithoutTapOrWhilePausedOrStopped) {
  auto eng = sim.make_mic_engine();
  MicSink sink;
  ASSERT_TRUE(eng->start());
  EXPECT_EQ(sim.feed_input(mic, {{1}}), 0u);  // no tap yet
  eng->install_tap(4096, eng->input_format(), sink.block());
  EXPECT_EQ(sim.feed_input(mic, {{1}}), 1u);
  eng->pause();
  EXPECT_FALSE(eng->is_running());
  EXPECT_EQ(sim.feed_input(mic, {{1}}), 0u);
  ASSERT_TRUE(eng->start());
  EXPECT_EQ(sim.feed_input(mic, {{1}}), 1u);
  eng->remove_tap();
  EXPECT_EQ(sim.feed_input(mic, {{1}}), 0u);
  // The tap is put back first, so that the stop alone explains why the next feed reaches nothing.
  eng->install_tap(4096, eng->input_format(), sink.block());
  eng->stop();
  EXPECT_EQ(sim.feed_input(mic, {{1}}), 0u);
  // Destroying the engine also takes it off the sim's list.
  eng.reset();
  EXPECT_TRUE(sim.mic_engines().empty());
  // Just two feeds got through: the one before the pause and the one after the restart.
  EXPECT_EQ(sink.size(), 2u);
}

TEST_F(SimMic, ChosenDeviceIsRecordedAndSurvivesADefaultChange) {
  auto eng = sim.make_mic_engine();
  ASSERT_TRUE(eng->set_input_device(usb));
  EXPECT_EQ(eng->input_format().sample_rate, 44100.0);
  MicSink sink;
  eng->install_tap(4096, eng->input_format(), sink.block());
  int notices = 0;
  eng->add_config_observer([&] { ++notices; });
  ASSERT_TRUE(eng->start());
  // With a chosen device the engine does not depend on the default input, so even losing the
  // default neither stops it nor posts a notice.
  sim.set_default_input(std::nullopt);
  EXPECT_TRUE(eng->is_running());
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(sim.feed_input(usb, {{1}}), 1u);
  EXPECT_EQ(sim.feed_input(mic, {{1}}), 0u);
}

TEST_F(SimMic, ChoosingAnUnusableDeviceFails) {
  auto eng = sim.make_mic_engine();
  EXPECT_FALSE(eng->set_input_device(out));    // output only
  EXPECT_FALSE(eng->set_input_device(31337));  // not present
  // The device is still listed but no longer alive, which has to be refused just like a missing
  // one.
  sim.update_device(usb, [](Device& d) { d.alive = false; });
  EXPECT_FALSE(eng->set_input_device(usb));
  // A refused choice leaves nothing recorded, so the engine still has no chosen device after three
  // failed attempts.
  EXPECT_FALSE(sim.mic_engines()[0].chosen.has_value());
}

TEST_F(SimMic, DefaultInputChangeStopsAnEngineOnTheDefaultAndPostsTheNotice) {
  auto eng = sim.make_mic_engine();
  std::atomic<int> notices = 0;
  ListenerId obs = eng->add_config_observer([&] { ++notices; });
  ASSERT_TRUE(eng->start());
  // The engine runs on the default input, so the change stops it and posts one notice. Both have
  // happened by the time this call returns, as the checks below do not wait.
  sim.set_default_input(usb);
  EXPECT_FALSE(eng->is_running());
  EXPECT_EQ(notices, 1);
  // A restart follows the new default.
  ASSERT_TRUE(eng->start());
  EXPECT_EQ(sim.mic_engines()[0].device, usb);
  EXPECT_EQ(eng->input_format().sample_rate, 44100.0);
  eng->remove_config_observer(obs);
  // The engine is running again on the default, so this change would post a second notice if the
  // observer were still registered. The count staying at 1 shows that it is not.
  sim.set_default_input(mic);
  EXPECT_EQ(notices, 1);
}

TEST_F(SimMic, LosingTheRecordedDeviceStopsTheEngine) {
  auto eng = sim.make_mic_engine();
  ASSERT_TRUE(eng->set_input_device(usb));
  MicSink sink;
  eng->install_tap(4096, eng->input_format(), sink.block());
  int notices = 0;
  eng->add_config_observer([&] { ++notices; });
  ASSERT_TRUE(eng->start());
  // The USB microphone is not the default input, so the stop comes from losing the chosen device
  // and not from a change of default.
  sim.remove_device(usb);
  EXPECT_FALSE(eng->is_running());
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(sim.feed_input(usb, {{1}}), 0u);
  // It cannot start again on a device that is gone.
  EXPECT_FALSE(eng->start().has_value());
}

TEST_F(SimMic, RateChangeOfTheRecordedDeviceStopsTheEngine) {
  auto eng = sim.make_mic_engine();
  int notices = 0;
  eng->add_config_observer([&] { ++notices; });
  ASSERT_TRUE(eng->start());
  // A real change, from 44100 to 48000, but on a device the engine does not use, so it must keep
  // running.
  sim.update_device(usb, [](Device& d) { d.nominal_rate = 48000; });  // not the recorded one
  EXPECT_TRUE(eng->is_running());
  sim.update_device(mic, [](Device& d) { d.nominal_rate = 44100; });
  EXPECT_FALSE(eng->is_running());
  EXPECT_EQ(notices, 1);
}

// A posted notice goes to the observers of both engines, though only the first has been started.
// By default it leaves a running engine alone.
TEST_F(SimMic, PostedConfigurationChangeReachesEveryEngine) {
  auto a = sim.make_mic_engine();
  auto b = sim.make_mic_engine();
  int na = 0, nb = 0;
  a->add_config_observer([&] { ++na; });
  b->add_config_observer([&] { ++nb; });
  ASSERT_TRUE(a->start());
  sim.post_config_change();
  EXPECT_EQ(na, 1);
  EXPECT_EQ(nb, 1);
  EXPECT_TRUE(a->is_running());
  // Passing true stops running engines as well as posting the notice.
  sim.post_config_change(true);
  EXPECT_FALSE(a->is_running());
  EXPECT_EQ(sim.mic_engines().size(), 2u);
  EXPECT_EQ(sim.mic_engines()[1].config_observers, 1u);
}

// Both microphones still exist, but with no default and no choice the engine has nothing to
// record. The format then reads as rate 0 with 0 channels, which callers have to check for before
// they use it.
TEST_F(SimMic, NoUsableInputMeansNoFormatAndNoStart) {
  sim.set_default_input(std::nullopt);
  auto eng = sim.make_mic_engine();
  EXPECT_EQ(eng->input_format().sample_rate, 0.0);
  EXPECT_EQ(eng->input_format().channels, 0u);
  EXPECT_FALSE(eng->start().has_value());
  EXPECT_FALSE(sim.has_capture_device());
  sim.set_default_input(mic);
  EXPECT_TRUE(sim.has_capture_device());
  // An explicit setting overrides the answer derived from the default input, which is still the
  // microphone here.
  sim.set_capture_device(false);
  EXPECT_FALSE(sim.has_capture_device());
}

// Checks each fault in three phases: exactly two failures and then success, failure on every call,
// and success again once the faults are cleared.
TEST_F(SimMic, FaultSwitchesFailTheNextCallsOrAll) {
  struct Case {
    Fault fault;
    // Returns true on success. The start case also stops the engine, so each attempt begins from a
    // stopped one.
    std::function<bool(MicEngine&)> works;  // one call that the fault breaks
  };
  const Case cases[] = {
      {Fault::mic_start, [](MicEngine& e) { bool ok = e.start().has_value(); e.stop(); return ok; }},
      {Fault::mic_format, [](MicEngine& e) { return e.input_format().sample_rate > 0; }},
      {Fault::mic_set_device, [&](MicEngine& e) { return e.set_input_device(usb); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.fault));
    // A new engine for each case keeps one case's state, such as a chosen device, out of the next.
    auto eng = sim.make_mic_engine();
    sim.fail_next(c.fault, 2);
    EXPECT_FALSE(c.works(*eng));
    EXPECT_FALSE(c.works(*eng));
    EXPECT_TRUE(c.works(*eng));
    sim.fail_always(c.fault);
    // Three attempts, one more than the counted fault above allowed, so a leftover count of two
    // could not explain the failures.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(c.works(*eng));
    sim.clear_faults();
    EXPECT_TRUE(c.works(*eng));
  }
  // The third argument is the error code that the failing call hands back, which r.error() must
  // return unchanged.
  sim.fail_next(Fault::mic_start, 1, 1852797029);
  auto eng = sim.make_mic_engine();
  auto r = eng->start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 1852797029);

  // Without a count the fault applies to one call: the first engine is not created, the second is.
  sim.fail_next(Fault::mic_engine);
  EXPECT_EQ(sim.make_mic_engine(), nullptr);
  EXPECT_NE(sim.make_mic_engine(), nullptr);
}

TEST_F(SimMic, SecondTapOnTheBusIsAViolation) {
  auto eng = sim.make_mic_engine();
  MicSink sink;
  eng->install_tap(4096, eng->input_format(), sink.block());
  // Installing again without remove_tap in between is noted as a violation and does not throw.
  eng->install_tap(4096, eng->input_format(), sink.block());
  ASSERT_EQ(sim.violations().size(), 1u);
  sim.clear_violations();
}

// The block throws an int, so a handler for std::exception alone would miss it. The feed still
// counts the delivery as 1, and the violation text says that the block threw.
TEST_F(SimMic, ThrowingTapBlockIsCaughtAndRecorded) {
  auto eng = sim.make_mic_engine();
  eng->install_tap(4096, eng->input_format(), [](const PcmBuffer&, const AudioTimeStamp&) { throw 1; });
  ASSERT_TRUE(eng->start());
  EXPECT_EQ(sim.feed_input(mic, {{1}}), 1u);
  ASSERT_EQ(sim.violations().size(), 1u);
  EXPECT_NE(sim.violations()[0].find("threw"), std::string::npos);
  sim.clear_violations();
}

// --- permission ---------------------------------------------------------------------------

TEST(SimPermission, RequestsWaitForTheAnswerOrAreAnsweredAtOnce) {
  // The permission tests need no devices, so they build a bare sim, which starts out as
  // authorized.
  SimAudio sim;
  EXPECT_EQ(sim.mic_authorization(), MicAuthorization::authorized);
  sim.set_mic_authorization(MicAuthorization::not_determined);
  std::vector<bool> answers;
  sim.request_mic_access([&](bool g) { answers.push_back(g); });
  sim.request_mic_access([&](bool g) { answers.push_back(g); });
  EXPECT_TRUE(answers.empty());  // the user has not answered
  EXPECT_EQ(sim.mic_requests(), 2u);
  EXPECT_EQ(sim.mic_authorization(), MicAuthorization::not_determined);
  // One answer settles both waiting requests and also moves the authorization state from
  // not_determined to authorized.
  sim.answer_mic_requests(true);
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
  EXPECT_EQ(sim.mic_authorization(), MicAuthorization::authorized);

  sim.set_mic_authorization(MicAuthorization::not_determined);
  // With an answer set in advance, the request calls its block before it returns. The state is put
  // back to not_determined first, because the earlier answer had already settled it.
  sim.set_mic_answer(false);
  sim.request_mic_access([&](bool g) { answers.push_back(g); });
  EXPECT_EQ(answers.back(), false);
  EXPECT_EQ(sim.mic_authorization(), MicAuthorization::denied);
}

TEST(SimPermission, AnswerCanComeFromAnotherThread) {
  SimAudio sim;
  sim.set_mic_authorization(MicAuthorization::not_determined);
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> got;
  // Runs on the answering thread, so got is written under the mutex that the waiting thread checks
  // it with.
  sim.request_mic_access([&](bool g) {
    std::lock_guard l(m);
    got = g;
    cv.notify_all();
  });
  std::thread t([&] { sim.answer_mic_requests(true); });
  std::unique_lock l(m);
  // The predicate is tested before the first wait, so an answer that arrived before this thread
  // got here is not missed.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return got.has_value(); }));
  EXPECT_TRUE(*got);
  l.unlock();
  t.join();
}

// --- system-audio tap ----------------------------------------------------------------------

struct SysSink {
  // Guards got, since the IO block may be run by a thread other than the one that calls size().
  std::mutex m;
  struct Got {
    // This vector, bytes and null_data get one entry per buffer of a delivery, in buffer order.
    std::vector<uint32_t> channels;
    std::vector<uint32_t> bytes;
    std::vector<bool> null_data;
    // Holds the samples of all buffers with data, joined in order. Null buffers add nothing.
    std::vector<float> first;
    AudioTimeStamp time;
  };
  std::vector<Got> got;
  IoBlock block() {
    return [this](std::span<const IoBuffer> in, const AudioTimeStamp& t) {
      Got g;
      g.time = t;
      for (auto& b : in) {
        g.channels.push_back(b.channels);
        g.bytes.push_back(b.byte_size);
        g.null_data.push_back(b.data == nullptr);
        if (b.data) {
          auto* f = static_cast<const float*>(b.data);
          // Whole floats only: a buffer of 10 bytes gives 10 / 4 = 2 samples, and the 2 odd bytes
          // are not read.
          g.first.insert(g.first.end(), f, f + b.byte_size / 4);
        }
      }
      std::lock_guard l(m);
      got.push_back(std::move(g));
    };
  }
  size_t size() {
    std::lock_guard l(m);
    return got.size();
  }
};

// Adds to the base fixture one process that is playing audio, for the taps that name a process.
struct SimTap : Fixture {
  ObjectId zoom = 0;
  void SetUp() override {
    // This override replaces the base version, so it has to call it; otherwise the test would have
    // no devices and no defaults.
    Fixture::SetUp();
    zoom = sim.add_process({0, 700, "us.zoom.xos", false, true});
  }
  // Describes an aggregate device that holds one tap, with no clock device and no subdevices. The
  // uid has to differ from those of existing devices, so tests that build several aggregates pass
  // their own.
  AggregateDescription tap_only(const std::string& tap_uuid, const std::string& uid = "agg-1") {
    AggregateDescription d;
    d.name = "Tamo Systemton";
    d.uid = uid;
    d.taps = {{tap_uuid, true}};
    return d;
  }
};

// Builds the chain in the order its parts depend on each other: tap, aggregate device, IO proc,
// start. Teardown runs the other way round, and must leave no object and no violation behind.
TEST_F(SimTap, FullChainDeliversFedSystemAudioWithHostTimes) {
  // The second member decides how the process list is read: false taps the listed processes, true
  // taps everything except them.
  auto tap = sim.create_process_tap({{zoom}, false, true, "Tamo"});
  ASSERT_TRUE(tap);
  // The usual text form of a UUID is 36 characters with its hyphens. The aggregate refers to the
  // tap by this text, while the tap calls take the numeric id.
  EXPECT_EQ(tap->uuid.size(), 36u);
  EXPECT_EQ(sim.tap_format(tap->id)->sample_rate, 48000.0);
  auto agg = sim.create_aggregate_device(tap_only(tap->uuid));
  ASSERT_TRUE(agg);
  // The private aggregate device is listed among the devices, with its name.
  auto devs = sim.devices();
  EXPECT_NE(std::find(devs.begin(), devs.end(), *agg), devs.end());
  EXPECT_EQ(sim.device_name(*agg), "Tamo Systemton");
  EXPECT_EQ(sim.transport_type(*agg), transport::aggregate);
  EXPECT_EQ(sim.stream_count(*agg, Scope::input), 1u);
  EXPECT_EQ(sim.nominal_rate(*agg), 48000.0);

  SysSink sink;
  auto proc = sim.create_io_proc(*agg, sink.block());
  ASSERT_TRUE(proc);
  EXPECT_EQ(sim.feed_system({{2, {0.1f, 0.2f}}}), 0u);  // not started
  ASSERT_EQ(sim.device_start(*agg, *proc), 0);
  // The first buffer has 2 channels and 4 floats, so 16 bytes. The second has a null data pointer
  // and a size of 0, and must still be delivered in its place.
  EXPECT_EQ(sim.feed_system({{2, {0.1f, 0.2f, 0.3f, 0.4f}}, {1, {}, true}}, {555, true}), 1u);
  // The last value overrides the byte size: 3 floats would be 12 bytes, but the block is told 10.
  EXPECT_EQ(sim.feed_system({{1, {1, 2, 3}, false, 10}}), 1u);
  EXPECT_EQ(sim.feed_system({{1, {1}}}, {}, ObjectId{4242}), 0u);  // another device

  ASSERT_EQ(sink.size(), 2u);
  EXPECT_EQ(sink.got[0].channels, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(sink.got[0].bytes, (std::vector<uint32_t>{16, 0}));
  EXPECT_EQ(sink.got[0].null_data, (std::vector<bool>{false, true}));
  EXPECT_EQ(sink.got[0].first, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(sink.got[0].time.host_time, 555u);
  EXPECT_TRUE(sink.got[0].time.host_time_valid);
  EXPECT_EQ(sink.got[1].bytes, (std::vector<uint32_t>{10}));  // not a multiple of 4
  EXPECT_FALSE(sink.got[1].time.host_time_valid);

  // Teardown in order leaves nothing behind.
  EXPECT_EQ(sim.device_stop(*agg, *proc), 0);
  EXPECT_EQ(sim.feed_system({{1, {1}}}), 0u);
  EXPECT_EQ(sim.destroy_io_proc(*agg, *proc), 0);
  EXPECT_EQ(sim.destroy_aggregate_device(*agg), 0);
  EXPECT_EQ(sim.destroy_process_tap(tap->id), 0);
  EXPECT_TRUE(sim.taps().empty());
  EXPECT_TRUE(sim.aggregates().empty());
  EXPECT_TRUE(sim.io_procs().empty());
  devs = sim.devices();
  EXPECT_EQ(std::find(devs.begin(), devs.end(), *agg), devs.end());

  // The journal holds the lifecycle calls in the order they were made. Feeds and property reads
  // leave no entry, so the list can be compared as a whole.
  std::vector<std::string> ops;
  for (auto& j : sim.journal()) ops.push_back(j.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"create_process_tap", "create_aggregate_device", "create_io_proc",
                                           "device_start", "device_stop", "destroy_io_proc",
                                           "destroy_aggregate_device", "destroy_process_tap"}));
}

// Covers a first description that is refused and a second one with a clock device. With 1 refusal
// the second attempt works; with 2 both fail.
TEST_F(SimTap, AggregateRefusedOnTheFirstOrBothAttempts) {
  for (int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    auto tap = sim.create_process_tap({{}, true, true, "Tamo"});
    ASSERT_TRUE(tap);
    sim.fail_next(Fault::aggregate_device, refusals);
    auto first = sim.create_aggregate_device(tap_only(tap->uuid, "first" + std::to_string(refusals)));
    ASSERT_FALSE(first);
    // No error code was given to fail_next, so the failure carries the default one.
    EXPECT_EQ(first.error(), refused);
    AggregateDescription clocked = tap_only(tap->uuid, "retry" + std::to_string(refusals));
    clocked.tap_auto_start = true;
    clocked.master = "BuiltInSpeaker";
    clocked.subdevices = {"BuiltInSpeaker"};
    auto retry = sim.create_aggregate_device(clocked);
    EXPECT_EQ(retry.has_value(), refusals == 1);
    // Refused attempts are listed too, and the list goes on growing over both rounds. That is why
    // the size is checked with "at least" and only the last entry is examined.
    auto attempts = sim.aggregate_attempts();
    ASSERT_GE(attempts.size(), 2u);
    EXPECT_EQ(attempts.back().master, "BuiltInSpeaker");
    EXPECT_TRUE(attempts.back().tap_auto_start);
    if (retry) {
      // With the speaker as a subdevice the aggregate must also show an output stream.
      EXPECT_EQ(sim.stream_count(*retry, Scope::output), 1u);
      EXPECT_EQ(sim.destroy_aggregate_device(*retry), 0);
    }
    EXPECT_EQ(sim.destroy_process_tap(tap->id), 0);
  }
}

TEST_F(SimTap, TapRefusalAndIoProcFaults) {
  sim.fail_always(Fault::process_tap, 560492391);
  auto t = sim.create_process_tap({{zoom}, false, true, "Tamo"});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), 560492391);
  // The fault applies to every kind of tap, so the one without a process list fails as well. Both
  // attempts are recorded although neither made a tap.
  EXPECT_FALSE(sim.create_process_tap({{}, true, true, "Tamo"}));
  EXPECT_EQ(sim.tap_attempts().size(), 2u);
  sim.clear_faults();

  auto tap = sim.create_process_tap({{}, true, true, "Tamo"});
  auto agg = sim.create_aggregate_device(tap_only(tap->uuid));
  sim.fail_next(Fault::io_proc);
  EXPECT_FALSE(sim.create_io_proc(*agg, [](auto, auto&) {}));
  auto proc = sim.create_io_proc(*agg, [](auto, auto&) {});
  ASSERT_TRUE(proc);
  // device_start returns a status with 0 for success, so the injected 7 comes back as it is. The
  // IO proc stays registered but not running, and the next start can succeed.
  sim.fail_next(Fault::device_start, 1, 7);
  EXPECT_EQ(sim.device_start(*agg, *proc), 7);
  EXPECT_FALSE(sim.io_procs()[0].running);
  EXPECT_EQ(sim.device_start(*agg, *proc), 0);
  EXPECT_TRUE(sim.io_procs()[0].running);
  sim.destroy_io_proc(*agg, *proc);  // stops it too
  sim.destroy_aggregate_device(*agg);
  sim.destroy_process_tap(tap->id);
}

TEST_F(SimTap, InvalidDescriptionsAreRefused) {
  EXPECT_FALSE(sim.create_process_tap({{}, false, true, "Tamo"}));      // per-app tap of nothing
  EXPECT_FALSE(sim.create_process_tap({{31337}, false, true, "Tamo"})); // unknown process
  EXPECT_TRUE(sim.create_process_tap({{31337}, true, true, "Tamo"}));   // excluding unknown is fine
  // A valid tap, so that each refusal below has a single cause: an unknown tap, an unknown clock
  // device or a uid already in use.
  auto tap = sim.create_process_tap({{zoom}, false, true, "Tamo"});
  EXPECT_FALSE(sim.create_aggregate_device(tap_only("no-such-tap")));
  AggregateDescription bad_clock = tap_only(tap->uuid);
  bad_clock.master = "NoSuchDevice";
  EXPECT_FALSE(sim.create_aggregate_device(bad_clock));
  EXPECT_FALSE(sim.create_aggregate_device(tap_only(tap->uuid, "BuiltInMic")));  // UID taken
  EXPECT_FALSE(sim.create_io_proc(31337, [](auto, auto&) {}));
  EXPECT_TRUE(sim.aggregates().empty());
}

TEST_F(SimTap, AggregateRateFollowsSettingsClockAndTapFormat) {
  auto tap = sim.create_process_tap({{}, true, true, "Tamo"});
  auto a = sim.create_aggregate_device(tap_only(tap->uuid, "a"));
  EXPECT_EQ(sim.nominal_rate(*a), 48000.0);  // the tap format's
  // Moves the speaker away from the tap's 48000, so that the next aggregate's rate shows whether
  // it came from the clock or from the tap.
  sim.update_device(out, [](Device& d) { d.nominal_rate = 44100; });
  AggregateDescription clocked = tap_only(tap->uuid, "b");
  clocked.master = "BuiltInSpeaker";
  clocked.subdevices = {"BuiltInSpeaker"};
  auto b = sim.create_aggregate_device(clocked);
  EXPECT_EQ(sim.nominal_rate(*b), 44100.0);  // the clock's
  // An explicit rate wins over the clock and the tap format. A rate of 0 makes the aggregate's
  // rate read as unreadable.
  sim.set_aggregate_rate(0);
  auto c = sim.create_aggregate_device(tap_only(tap->uuid, "c"));
  EXPECT_EQ(sim.nominal_rate(*c), 0.0);  // unreadable
  sim.set_tap_format(std::nullopt);
  auto tap2 = sim.create_process_tap({{}, true, true, "Tamo"});
  EXPECT_EQ(sim.tap_format(tap2->id), std::nullopt);
  EXPECT_EQ(sim.tap_format(31337), std::nullopt);
  // The aggregates hold the first tap, so they go before it. Destroying the tap earlier would be a
  // violation.
  for (ObjectId id : {*a, *b, *c}) sim.destroy_aggregate_device(id);
  sim.destroy_process_tap(tap->id);
  sim.destroy_process_tap(tap2->id);
}

TEST_F(SimTap, TeardownOutOfOrderIsAViolation) {
  auto tap = sim.create_process_tap({{}, true, true, "Tamo"});
  auto agg = sim.create_aggregate_device(tap_only(tap->uuid));
  SysSink sink;
  auto proc = sim.create_io_proc(*agg, sink.block());
  sim.device_start(*agg, *proc);
  sim.destroy_process_tap(tap->id);       // still held by the aggregate device
  sim.destroy_aggregate_device(*agg);     // still has its IO proc
  EXPECT_EQ(sim.feed_system({{1, {1}}}), 0u);  // and the IO proc is gone with it
  sim.destroy_io_proc(*agg, *proc);       // already gone
  sim.destroy_aggregate_device(*agg);     // twice
  // One each for the tap still in use, the aggregate with its IO proc, the IO proc already gone
  // and the second destroy of the aggregate. The feed adds none.
  EXPECT_EQ(sim.violations().size(), 4u);
  sim.clear_violations();
}

TEST(SimTimebase, IsAtLeastOneEachPart) {
  SimAudio sim;
  EXPECT_EQ(sim.host_timebase().numer, 1u);
  EXPECT_EQ(sim.host_timebase().denom, 1u);
  sim.set_timebase({125, 3});
  EXPECT_EQ(sim.host_timebase().numer, 125u);
  EXPECT_EQ(sim.host_timebase().denom, 3u);
  // Zero parts are accepted but read back as 1, so a caller can divide by denom without a check.
  sim.set_timebase({0, 0});
  EXPECT_EQ(sim.host_timebase().numer, 1u);
  EXPECT_EQ(sim.host_timebase().denom, 1u);
}

// --- no block after a stop returned --------------------------------------------------------

// A feeder thread plays the audio IO thread while the test stops; the block checks that it
// never runs once the stop has returned.
template <class Feed, class Start, class Stop>
void hammer(Feed feed, Start start, Stop stop, std::atomic<bool>& stopped, std::atomic<int>& late,
            std::atomic<int>& ran) {
  // Whether the stop meets a running block depends on thread timing, so the race is repeated many
  // times.
  for (int round = 0; round < 200; ++round) {
    // Cleared before start(), because the block counts any run as late while this flag is set, and
    // the previous round left it set.
    stopped = false;
    start();
    std::atomic<bool> go = true;
    std::thread feeder([&] {
      while (go) feed();
    });
    // Wait for a delivery before stopping, so the stop races a running block.
    int before = ran.load();
    while (ran.load() == before) std::this_thread::yield();
    stop();
    // Set only after stop() has returned. Runs that overlap the stop itself are allowed; only
    // later ones count.
    stopped = true;
    // Feeds from this thread too, while the feeder is still going, to give a late block more
    // chances to show up.
    for (int i = 0; i < 20; ++i) feed();
    go = false;
    // The feeder reads go, a local of this round, so it has to end before the round does.
    feeder.join();
  }
  EXPECT_EQ(late.load(), 0);
}

using SimNoLateCallbacks = Fixture;

TEST_F(SimNoLateCallbacks, MicTapAfterPauseStopOrRemove) {
  auto eng = sim.make_mic_engine();
  std::atomic<bool> stopped = false;
  std::atomic<int> late = 0, ran = 0;
  eng->install_tap(16, eng->input_format(), [&](const PcmBuffer&, const AudioTimeStamp&) {
    ++ran;
    if (stopped) ++late;
    // The flag is read before and after this yield. The second read catches a block that began
    // before the stop but was still running when the stop returned.
    std::this_thread::yield();
    if (stopped) ++late;
  });
  std::vector<std::vector<float>> buf{{0.f, 1.f}};
  auto feed = [&] { sim.feed_input(mic, buf); };
  hammer(feed, [&] { ASSERT_TRUE(eng->start()); }, [&] { eng->pause(); }, stopped, late, ran);
  hammer(feed, [&] { ASSERT_TRUE(eng->start()); }, [&] { eng->stop(); }, stopped, late, ran);
  // The next race installs a tap of its own in every round, and a second tap on the bus would be a
  // violation.
  eng->remove_tap();
  hammer(
      feed,
      [&] {
        eng->install_tap(16, eng->input_format(), [&](const PcmBuffer&, const AudioTimeStamp&) {
          ++ran;
          if (stopped) ++late;
        });
        ASSERT_TRUE(eng->start());
      },
      [&] { eng->remove_tap(); }, stopped, late, ran);
}

TEST_F(SimNoLateCallbacks, IoProcAfterDeviceStopOrDestroy) {
  auto tap = sim.create_process_tap({{}, true, true, "Tamo"});
  AggregateDescription d;
  d.name = "Tamo Systemton";
  d.uid = "agg";
  d.taps = {{tap->uuid, true}};
  auto agg = sim.create_aggregate_device(d);
  std::atomic<bool> stopped = false;
  std::atomic<int> late = 0, ran = 0;
  auto block = [&](std::span<const IoBuffer>, const AudioTimeStamp&) {
    ++ran;
    if (stopped) ++late;
    std::this_thread::yield();
    if (stopped) ++late;
  };
  auto proc = sim.create_io_proc(*agg, block);
  auto feed = [&] { sim.feed_system({{1, {0.5f}}}); };
  hammer(feed, [&] { sim.device_start(*agg, *proc); }, [&] { sim.device_stop(*agg, *proc); }, stopped, late, ran);
  // Names the IO proc of the current round for both lambdas. The one created above stays
  // registered, stopped, and is destroyed at the end.
  IoProcId current = *proc;
  hammer(
      feed,
      [&] {
        // Each round ends by destroying its IO proc, so the next one needs a new one before it can
        // start the device.
        current = *sim.create_io_proc(*agg, block);
        sim.device_start(*agg, current);
      },
      [&] { sim.destroy_io_proc(*agg, current); }, stopped, late, ran);
  sim.destroy_io_proc(*agg, *proc);
  sim.destroy_aggregate_device(*agg);
  sim.destroy_process_tap(tap->id);
}

TEST_F(SimNoLateCallbacks, ListenerAfterRemoval) {
  std::atomic<bool> stopped = false;
  std::atomic<int> late = 0, ran = 0;
  ListenerId id = 0;
  // A restart is a simple event to repeat, as it fires the system listeners each time without
  // changing a value first.
  auto feed = [&] { sim.restart_service(); };
  hammer(
      feed,
      [&] {
        id = sim.add_system_listener([&](Property) {
          ++ran;
          if (stopped) ++late;
        });
      },
      [&] { sim.remove_listener(id); }, stopped, late, ran);
}

TEST_F(SimNoLateCallbacks, StopFromInsideTheBlockDoesNotWaitForItself) {
  auto tap = sim.create_process_tap({{}, true, true, "Tamo"});
  AggregateDescription d;
  d.name = "Tamo Systemton";
  d.uid = "agg";
  d.taps = {{tap->uuid, true}};
  auto agg = sim.create_aggregate_device(d);
  // Declared before the block, which captures it by reference, since the id exists only after
  // create_io_proc has returned. The device is started after that, so the block reads the assigned
  // id.
  IoProcId proc = 0;
  int calls = 0;
  proc = *sim.create_io_proc(*agg, [&](std::span<const IoBuffer>, const AudioTimeStamp&) {
    ++calls;
    // The stop comes from the thread that is running the block. Waiting here for the block to
    // finish would hang, so the stop has to return while its caller is still inside.
    sim.device_stop(*agg, proc);
  });
  sim.device_start(*agg, proc);
  // The delivery that performs the stop still counts as 1; the feed after it finds the IO proc
  // stopped and returns 0.
  EXPECT_EQ(sim.feed_system({{1, {1}}}), 1u);
  EXPECT_EQ(sim.feed_system({{1, {1}}}), 0u);
  EXPECT_EQ(calls, 1);
  sim.destroy_io_proc(*agg, proc);
  sim.destroy_aggregate_device(*agg);
  sim.destroy_process_tap(tap->id);
}

}  // namespace
}  // namespace platform::audio::sim
