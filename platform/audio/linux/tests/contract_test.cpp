// What every audio backend promises, checked on the simulation the engine's tests trust
// and on the PulseAudio backend against a private headless server: enumeration and
// defaults, listeners, the aggregate device's life, and teardown (after a pause, stop,
// removal or destruction returns, no block runs; a block may stop itself).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "audio/pulse.hpp"
#include "audio/sim.hpp"
#include "support/eventually.hpp"
#include "support/need.hpp"
#include "support/pulse_server.hpp"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

// Hides the support version behind one shared pair of limits, 10 s and 1 ms, so the tests pass
// only their condition.
bool eventually(const std::function<bool()>& cond) { return support::eventually(cond, 10s, 1ms); }

// The simulation: a microphone and a speaker, with a thread that plays the audio IO
// threads (it feeds the default input and every IO proc) and a change that fires the
// system listeners.
struct SimBackend {
  // A round costs three starts in the microphone test and two in the IO proc test, so 100 rounds
  // make 300 and 200 teardowns here, against 9 and 6 with the 3 rounds of the other backend.
  static constexpr int rounds = 100;
  std::shared_ptr<sim::SimAudio> sim = std::make_shared<sim::SimAudio>();
  // The same object as `sim`, seen through the interface under test. The tests use this one; `sim`
  // is kept for adding devices, feeding sound and reading violations.
  std::shared_ptr<AudioSystem> audio = sim;
  std::atomic<bool> go = true;
  std::thread feeder;
  bool flip = false;

  // Returns an empty string on success, otherwise the reason the backend can't run. The order in
  // which the devices are added matters: poke() picks the two outputs by index, 1 for the speaker
  // and 2 for the headset.
  std::string setup() {
    auto mic = sim->add_device(sim::microphone("mic", "Microphone"));
    auto out = sim->add_device(sim::speaker("speaker", "Speakers"));
    sim->add_device(sim::speaker("headset", "Headset"));
    sim->set_default_input(mic);
    sim->set_default_output(out);
    sim->set_default_system_output(out);
    // Started last, when the devices and defaults it feeds are in place. Both feeds carry 256
    // frames: 256 mono samples, and 512 interleaved samples for two channels.
    feeder = std::thread([this] {
      const std::vector<std::vector<float>> mono{std::vector<float>(256, 0.25f)};
      const std::vector<sim::SystemBuffer> stereo{{2, std::vector<float>(512, 0.25f)}};
      while (go) {
        sim->feed_default_input(mono);
        sim->feed_system(stereo);
        std::this_thread::sleep_for(200us);
      }
    });
    return {};
  }
  // Something that makes the system listeners fire.
  void poke() {
    // Alternates between the two outputs so that each call is a real change. The first call moves
    // the default from the speaker to the headset, the second moves it back.
    flip = !flip;
    auto devs = sim->devices();
    sim->set_default_output(devs[flip ? 2 : 1]);
  }
  // The feeder has to be joined before the members go, since it uses `sim` and `go`. It is
  // joinable only if setup() ran. The front() after the check is evaluated only when the check
  // fails, so never on an empty list.
  ~SimBackend() {
    go = false;
    if (feeder.joinable()) feeder.join();
    EXPECT_TRUE(sim->violations().empty()) << sim->violations().front();
  }
};

// The PulseAudio backend on a private server of its own.
struct PulseBackend {
  static constexpr int rounds = 3;
  // Declared before `audio`, so it is destroyed after it: the backend lets go while its server
  // still exists.
  std::unique_ptr<support::PulseServer> server;
  std::shared_ptr<AudioSystem> audio;
  bool flip = false;

  std::string setup() {
    auto s = support::PulseServer::start();
    if (!s) return s.error();
    server = std::move(*s);
    audio = make_pulse_audio({server->address()});
    return {};
  }
  void poke() {
    // Successive calls name different sinks, the headset first, so a second poke is a change
    // again.
    flip = !flip;
    server->pactl({"set-default-sink", flip ? "tamo_headset" : "tamo_speakers"});
  }
};

template <class B>
class AudioContract : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each test gets its own backend. For the
  // PulseAudio backend `audio` stays null when setup() gives a reason, and a() must not be called
  // then.
  void SetUp() override {
    auto why = b.setup();
    if (!why.empty()) TAMO_NEED_SERVICE("no headless sound server: " + why);
  }
  AudioSystem& a() { return *b.audio; }

  // A whole-system tap clocked by the system output, as the engine's second try builds it.
  struct Chain {
    ObjectId tap = 0, agg = 0;
  };
  // Gives zeros for what could not be made, so callers check `agg` before going on. EXPECT is used
  // because GoogleTest's ASSERT can't return from a function with a result. A missing default
  // output ends as an empty subdevice name instead of a dereferenced empty optional.
  Chain chain(const std::string& uid) {
    Chain c;
    auto tap = a().create_process_tap({{}, true, true, "Tamo"});
    EXPECT_TRUE(tap);
    if (!tap) return c;
    c.tap = tap->id;
    AggregateDescription d;
    d.name = "Tamo Systemton";
    d.uid = uid;
    d.taps = {{tap->uuid, true}};
    d.tap_auto_start = true;
    d.master = a().device_uid(a().default_system_output().value_or(0));
    d.subdevices = {d.master.value_or("")};
    auto agg = a().create_aggregate_device(d);
    EXPECT_TRUE(agg);
    c.agg = agg.value_or(0);
    return c;
  }
  // Undoes chain() in reverse: the aggregate refers to the tap by its uuid, so it goes first.
  void drop(const Chain& c) {
    EXPECT_EQ(a().destroy_aggregate_device(c.agg), 0);
    EXPECT_EQ(a().destroy_process_tap(c.tap), 0);
  }

  B b;
};

using Backends = ::testing::Types<SimBackend, PulseBackend>;
class Names {
 public:
  // Every type but SimBackend is called "pulse", so a third backend needs a branch of its own
  // here.
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, SimBackend> ? "sim" : "pulse";
  }
};
TYPED_TEST_SUITE(AudioContract, Backends, Names);

// In typed tests the fixture is a dependent base class, which is why its members are reached
// through `this->`.
TYPED_TEST(AudioContract, DevicesAndDefaultsAreConsistent) {
  auto& a = this->a();
  auto devs = a.devices();
  ASSERT_FALSE(devs.empty());
  for (ObjectId d : devs) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(a.device_uid(d).has_value());
    EXPECT_TRUE(a.device_name(d).has_value());
    EXPECT_TRUE(a.device_alive(d));
    EXPECT_GT(a.nominal_rate(d), 0.0);
    // A direction without a count is taken as 0; a listed device must have a stream in at least
    // one of the two.
    const uint32_t in = a.stream_count(d, Scope::input).value_or(0), out = a.stream_count(d, Scope::output).value_or(0);
    EXPECT_GT(in + out, 0u);
  }
  // An empty optional counts as not listed, so the three assertions below also protect the
  // dereferences after them.
  auto listed = [&](std::optional<ObjectId> d) { return d && std::find(devs.begin(), devs.end(), *d) != devs.end(); };
  ASSERT_TRUE(listed(a.default_input()));
  ASSERT_TRUE(listed(a.default_output()));
  ASSERT_TRUE(listed(a.default_system_output()));
  EXPECT_GT(a.stream_count(*a.default_input(), Scope::input).value_or(0), 0u);
  EXPECT_GT(a.stream_count(*a.default_output(), Scope::output).value_or(0), 0u);
  EXPECT_TRUE(a.has_capture_device());
  // What is not there reads as absent or neutral.
  const ObjectId none = 4'000'000'000u;
  EXPECT_EQ(a.device_uid(none), std::nullopt);
  EXPECT_EQ(a.stream_count(none, Scope::input), std::nullopt);
  EXPECT_FALSE(a.device_alive(none));
  EXPECT_EQ(a.nominal_rate(none), 0.0);
  EXPECT_EQ(a.transport_type(none), 0u);
  EXPECT_EQ(a.process_pid(none), -1);
  EXPECT_EQ(a.process_bundle_id(none), "");
  EXPECT_EQ(a.process_input_devices(none), std::nullopt);
  EXPECT_EQ(a.executable_path(-5), std::nullopt);
  // Any value that is not positive will do, so a backend may answer with 0 or with a negative
  // number.
  EXPECT_LE(a.responsible_pid(-5), 0);
  EXPECT_GE(a.host_timebase().numer, 1u);
  EXPECT_GE(a.host_timebase().denom, 1u);
}

TYPED_TEST(AudioContract, AggregateDeviceIsListedWhileItExists) {
  auto& a = this->a();
  auto c = this->chain("agg-listed");
  ASSERT_NE(c.agg, 0u);
  auto devs = a.devices();
  EXPECT_NE(std::find(devs.begin(), devs.end(), c.agg), devs.end());
  EXPECT_EQ(a.device_name(c.agg), "Tamo Systemton");
  EXPECT_EQ(a.device_uid(c.agg), "agg-listed");
  EXPECT_EQ(a.transport_type(c.agg), transport::aggregate);
  EXPECT_EQ(a.stream_count(c.agg, Scope::input), 1u);
  EXPECT_GT(a.nominal_rate(c.agg), 0.0);
  ASSERT_TRUE(a.tap_format(c.tap));
  EXPECT_EQ(a.tap_format(c.tap)->channels, 2u);
  this->drop(c);
  // The list is fetched again, since `devs` is a copy from before the removal. The old id now only
  // serves as a value to look for.
  devs = a.devices();
  EXPECT_EQ(std::find(devs.begin(), devs.end(), c.agg), devs.end());
  EXPECT_FALSE(a.device_alive(c.agg));
}

TYPED_TEST(AudioContract, ListenersFireUntilRemovedAndMayRemoveThemselves) {
  auto& a = this->a();
  std::atomic<int> calls = 0, self_calls = 0;
  ListenerId id = a.add_system_listener([&](Property) { ++calls; });
  ASSERT_NE(id, 0u);
  // Atomic because the test thread stores the id while the listener reads it on whatever thread
  // delivers the notice.
  std::atomic<ListenerId> self = 0;
  self = a.add_system_listener([&](Property) {
    ++self_calls;
    a.remove_listener(self);
  });
  this->b.poke();
  ASSERT_TRUE(eventually([&] { return calls > 0 && self_calls > 0; }));
  a.remove_listener(id);
  // Read once remove_listener() has returned, so any later increment is a call that should not
  // have come. The second poke provokes one, and the 200 ms give it time to arrive.
  const int seen = calls;
  this->b.poke();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls, seen);
  EXPECT_EQ(self_calls, 1);
}

TYPED_TEST(AudioContract, NoMicrophoneBlockAfterPauseStopOrRemove) {
  auto& a = this->a();
  auto eng = a.make_mic_engine();
  ASSERT_TRUE(eng);
  std::atomic<bool> stopped = false;
  std::atomic<int> late = 0, ran = 0;
  // `stopped` is checked on both sides of a yield: the first check catches a block that begins
  // after the end call returned, the second one that was still running when it returned.
  auto block = [&](const PcmBuffer& buf, const AudioTimeStamp&) {
    ++ran;
    if (stopped) ++late;
    EXPECT_EQ(buf.channels.size(), buf.channel_count);
    std::this_thread::yield();
    if (stopped) ++late;
  };
  const std::function<void()> ends[] = {[&] { eng->pause(); }, [&] { eng->stop(); }, [&] { eng->remove_tap(); }};
  for (int round = 0; round < TypeParam::rounds; ++round) {
    for (const auto& end : ends) {
      eng->install_tap(256, eng->input_format(), block);
      stopped = false;
      ASSERT_TRUE(eng->start());
      // Taken after start(), so the wait sees at least one more block and the end call meets a
      // running stream.
      const int before = ran;
      ASSERT_TRUE(eventually([&] { return ran > before; }));
      end();
      // Set only after the end call has returned, because blocks may still run during it. The
      // pause after it lets a late block show itself.
      stopped = true;
      std::this_thread::sleep_for(1ms);
      // Repeated whichever way the round ended, so the next install_tap() meets a stopped engine
      // without a tap. It also calls stop() on an engine that is already paused or stopped.
      eng->stop();
      eng->remove_tap();
    }
  }
  EXPECT_EQ(late, 0);
  eng.reset();  // destroying a stopped engine is fine too
}

TYPED_TEST(AudioContract, NoIoProcAfterStopOrDestroyAndAStopFromInside) {
  auto& a = this->a();
  auto c = this->chain("agg-teardown");
  ASSERT_NE(c.agg, 0u);
  std::atomic<bool> stopped = false;
  std::atomic<int> late = 0, ran = 0;
  auto block = [&](std::span<const IoBuffer>, const AudioTimeStamp&) {
    ++ran;
    if (stopped) ++late;
    std::this_thread::yield();
    if (stopped) ++late;
  };
  for (int round = 0; round < TypeParam::rounds; ++round) {
    auto proc = a.create_io_proc(c.agg, block);
    ASSERT_TRUE(proc);
    // The order matters: the same proc is stopped and started again first, then destroyed while
    // running. Once destroyed it could not be started again.
    for (bool destroy : {false, true}) {
      stopped = false;
      ASSERT_EQ(a.device_start(c.agg, *proc), 0);
      const int before = ran;
      ASSERT_TRUE(eventually([&] { return ran > before; }));
      if (destroy)
        a.destroy_io_proc(c.agg, *proc);
      else
        a.device_stop(c.agg, *proc);
      stopped = true;
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(late, 0);

  // A block that stops its own IO proc runs once and does not wait for itself.
  std::atomic<int> calls = 0;
  // Declared ahead of the block that captures it by reference, and assigned before device_start(),
  // so the block reads the final id without needing an atomic.
  IoProcId proc = 0;
  proc = *a.create_io_proc(c.agg, [&](std::span<const IoBuffer>, const AudioTimeStamp&) {
    ++calls;
    a.device_stop(c.agg, proc);
  });
  ASSERT_EQ(a.device_start(c.agg, proc), 0);
  ASSERT_TRUE(eventually([&] { return calls > 0; }));
  // Long enough for further buffers to arrive if the stop from inside had not taken effect.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.destroy_io_proc(c.agg, proc), 0);
  this->drop(c);
}

}  // namespace
}  // namespace platform::audio
