// The PulseAudio backend against headless servers: the devices and processes it reports,
// the microphone stream, the per-application and whole-system taps, and what a lost
// source, a default change and a killed server do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio/pulse.hpp"
#include "audio/pulse_props.hpp"
#include "pulse_state.hpp"
#include <pulse/def.h>
#include "support/eventually.hpp"
#include "support/need.hpp"
#include "support/threads.hpp"
#include "support/pulse_server.hpp"
#include "support/signal.hpp"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

using support::eventually;
using support::tone;

// A device without a uid is never matched, since an empty optional is not equal to any string.
std::optional<ObjectId> by_uid(AudioSystem& a, const std::string& uid) {
  for (ObjectId d : a.devices())
    if (a.device_uid(d) == uid) return d;
  return std::nullopt;
}

std::optional<ObjectId> process_of(AudioSystem& a, pid_t pid) { return a.process_object_for_pid(int32_t(pid)); }

// What a tap or an IO proc delivered.
struct Collected {
  // Guards the members below: blocks fill them on a backend thread while the test reads.
  // `host_valid` and `last_host` are read without it only after the engine has been stopped.
  std::mutex m;
  std::vector<float> left, right, mono;
  size_t buffers = 0;
  uint64_t last_host = 0;
  // Stays false once a single buffer came without a valid host time.
  bool host_valid = true;
  // Starts the sound and the buffer count afresh; `host_valid` and `last_host` keep their values.
  void clear() {
    std::lock_guard l(m);
    left.clear();
    right.clear();
    mono.clear();
    buffers = 0;
  }
  size_t count() {
    std::lock_guard l(m);
    return buffers;
  }
  // The block holds a plain pointer to this object, so the object must outlive the tap's last
  // call. Only the first channel is kept, which is the whole sound for a mono source.
  TapBlock tap() {
    return [this](const PcmBuffer& b, const AudioTimeStamp& t) {
      std::lock_guard l(m);
      ++buffers;
      host_valid = host_valid && t.host_time_valid;
      last_host = t.host_time;
      if (!b.channels.empty()) mono.insert(mono.end(), b.channels[0], b.channels[0] + b.frame_length);
    };
  }
  // Splits interleaved stereo floats into `left` and `right`. A call is counted in `buffers` even
  // when its data is missing or not stereo, so the count measures the pace and the vectors measure
  // the sound.
  IoBlock io() {
    return [this](std::span<const IoBuffer> in, const AudioTimeStamp& t) {
      std::lock_guard l(m);
      ++buffers;
      host_valid = host_valid && t.host_time_valid;
      last_host = t.host_time;
      for (auto& b : in) {
        if (!b.data || b.channels != 2) continue;
        auto* f = static_cast<const float*>(b.data);
        // Four bytes make a float: 1920 bytes are 480 floats, or 240 frames. The `i + 1` bound
        // drops a last sample that has no partner.
        for (size_t i = 0; i + 1 < b.byte_size / 4; i += 2) {
          left.push_back(f[i]);
          right.push_back(f[i + 1]);
        }
      }
    };
  }
  // The last `n` samples, or all of them if there are fewer: asking for 24000 when 10000 have come
  // gives 10000. The vector comes by reference so that its size and content are read only under
  // the lock, and the caller must not hold `m`, which is not recursive.
  std::vector<float> tail(const std::vector<float>& v, size_t n) {
    std::lock_guard l(m);
    return std::vector<float>(v.end() - long(std::min(n, v.size())), v.end());
  }
};

class PulseTest : public ::testing::Test {
 protected:
  // A server that failed to start is only noted here; NEED_SERVER() reports it from the test body.
  // On success the address goes into `options` before the backend is made from them, so anything
  // else a fixture wants in the options has to be set before this call.
  void use(std::expected<std::unique_ptr<support::PulseServer>, std::string> s) {
    if (!s) {
      fail_ = s.error();
      return;
    }
    server = std::move(*s);
    options.server = server->address();
    audio = make_pulse_audio(options);
  }
  // These tests use the shared server, so they must leave its devices and defaults as they found
  // them. Tests that change or kill a server belong in a fixture with its own.
  void SetUp() override { use(support::PulseServer::shared()); }
  bool ready() { return server && audio; }

  std::string fail_;
  PulseOptions options;
  // Declared before `audio`, so the backend is destroyed first and the server after it.
  std::unique_ptr<support::PulseServer> server;
  std::shared_ptr<AudioSystem> audio;
};

// A macro because it expands in the test body itself: a return inside TAMO_NEED_SERVICE would
// leave the test, which it could not do from a helper function. It has to come before the first
// use of `audio` or `server`, which are null if the start failed.
#define NEED_SERVER()                                                 \
  do {                                                                \
    if (!ready()) TAMO_NEED_SERVICE("no headless sound server: " + fail_); \
  } while (0)

class PrivatePulseTest : public PulseTest {
 protected:
  // A server for this test alone, which it may kill, restart or reconfigure.
  void SetUp() override { use(support::PulseServer::start()); }
};

// --- the listener thread -------------------------------------------------------------------

// A listener added while earlier notices still wait in the queue hears none of them: only
// what is posted after it was added.
TEST(PulseDispatcher, ANoticeGoesToTheListenersThereWhenItWasPosted) {
  pulse::Dispatcher d;
  d.start();
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> first_heard = 0;
  // Holds the delivering thread inside the first notice until `open` is set; other notices pass
  // straight through. The count goes up before the wait, so the test can tell that the thread is
  // held.
  ListenerId first = d.add(pulse::system_key, [&](Property p) {
    ++first_heard;
    if (p != Property::devices) return;
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  });
  d.post(pulse::system_key, Property::devices);
  ASSERT_TRUE(eventually([&] { return first_heard == 1; }));  // the thread is held in it
  d.post(pulse::system_key, Property::process_list);          // queued behind
  std::vector<Property> later_heard;
  ListenerId later = d.add(pulse::system_key, [&](Property p) {
    std::lock_guard l(m);
    later_heard.push_back(p);
  });
  {
    // Set under the mutex the listener waits with, so the change can't slip in between its check
    // and its wait and lose the wake-up.
    std::lock_guard l(m);
    open = true;
  }
  cv.notify_all();
  d.post(pulse::system_key, Property::service_restarted);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return !later_heard.empty();
  }));
  // The three are devices, process_list and service_restarted. There is no wait for the count, so
  // `first` has to be called before `later` for the same notice.
  EXPECT_EQ(first_heard, 3);
  {
    std::lock_guard l(m);
    EXPECT_EQ(later_heard, std::vector<Property>{Property::service_restarted});
  }
  // Both listeners refer to locals declared after `d`, which are destroyed before it. Removing
  // them and stopping the thread here keeps a call from reaching locals that are gone.
  d.remove(first);
  d.remove(later);
  d.stop();
}

// --- devices and processes -----------------------------------------------------------------

TEST_F(PulseTest, DevicesAreSinksAndSourcesWithoutMonitors) {
  NEED_SERVER();
  auto& a = *audio;
  auto speakers = by_uid(a, "tamo_speakers"), headset = by_uid(a, "tamo_headset");
  auto mic = by_uid(a, "tamo_mic"), sine = by_uid(a, "tamo_sine"), sine44 = by_uid(a, "tamo_sine44");
  ASSERT_TRUE(speakers && headset && mic && sine && sine44);
  // A sink's monitor is a source to the server, but it must not show up as a device.
  EXPECT_FALSE(by_uid(a, "tamo_speakers.monitor"));
  EXPECT_EQ(a.device_name(*speakers), "Speakers");
  EXPECT_EQ(a.device_name(*mic), "USB Microphone");

  struct Row {
    ObjectId id;
    uint32_t in, out, transport;
    double rate;
  };
  // A sink has one output stream and no input, a source the reverse. The last row has a rate of
  // its own, so a fixed 48000 would not pass.
  for (const Row& r : {Row{*speakers, 0, 1, transport::virtual_device, 48000},
                       Row{*mic, 1, 0, transport::usb, 48000},
                       Row{*sine, 1, 0, transport::virtual_device, 48000},
                       Row{*sine44, 1, 0, transport::virtual_device, 44100}}) {
    SCOPED_TRACE(*a.device_uid(r.id));
    EXPECT_EQ(a.stream_count(r.id, Scope::input), r.in);
    EXPECT_EQ(a.stream_count(r.id, Scope::output), r.out);
    EXPECT_EQ(a.transport_type(r.id), r.transport);
    EXPECT_EQ(a.nominal_rate(r.id), r.rate);
    EXPECT_TRUE(a.device_alive(r.id));
  }
  EXPECT_EQ(a.default_input(), mic);
  EXPECT_EQ(a.default_output(), speakers);
  EXPECT_EQ(a.default_system_output(), speakers);
  EXPECT_TRUE(a.has_capture_device());
  EXPECT_EQ(a.mic_authorization(), MicAuthorization::authorized);
  // Unknown objects read as absent or neutral.
  EXPECT_EQ(a.device_uid(987654), std::nullopt);
  EXPECT_EQ(a.stream_count(987654, Scope::input), std::nullopt);
  EXPECT_EQ(a.nominal_rate(987654), 0.0);
  EXPECT_EQ(a.process_pid(987654), -1);
  EXPECT_EQ(a.process_input_devices(987654), std::nullopt);
}

TEST_F(PulseTest, ProcessesNameTheirApplicationAndWhatTheyRun) {
  NEED_SERVER();
  auto& a = *audio;
  auto player = server->play("zoom", 1000);
  ASSERT_TRUE(player) << player.error();
  auto recorder = server->record("zoom", "tamo_mic");
  ASSERT_TRUE(recorder) << recorder.error();
  auto on_sine = server->record("CiscoCollabHost", "tamo_sine");
  ASSERT_TRUE(on_sine) << on_sine.error();
  auto on_monitor = server->record("slack", "tamo_speakers.monitor");
  ASSERT_TRUE(on_monitor) << on_monitor.error();

  // Looks the object up anew on each call, since it appears only some time after the player has
  // started.
  auto obj = [&](const std::unique_ptr<support::Player>& p) { return process_of(a, p->pid()); };
  // Waits for the running flags as well as the objects, so the checks below can read them
  // directly. The recorder on the monitor is waited for only as an object, because its input must
  // not count as running.
  ASSERT_TRUE(eventually([&] {
    return obj(*player) && obj(*recorder) && obj(*on_sine) && obj(*on_monitor) &&
           a.process_running_output(*obj(*player)) && a.process_running_input(*obj(*recorder)) &&
           a.process_running_input(*obj(*on_sine));
  }));
  auto mic = *by_uid(a, "tamo_mic"), sine = *by_uid(a, "tamo_sine");
  // The id follows from the application name given to play(), not from the program: the executable
  // checked further down is pacat.
  EXPECT_EQ(a.process_bundle_id(*obj(*player)), "us.zoom.xos");
  EXPECT_EQ(a.process_pid(*obj(*player)), (*player)->pid());
  EXPECT_FALSE(a.process_running_input(*obj(*player)));
  EXPECT_EQ(a.process_input_devices(*obj(*recorder)), std::vector<ObjectId>{mic});
  EXPECT_EQ(a.process_input_devices(*obj(*on_sine)), std::vector<ObjectId>{sine});
  EXPECT_EQ(a.process_bundle_id(*obj(*on_sine)), "Cisco-Systems.Spark");
  // A recorder of a monitor records no microphone.
  EXPECT_FALSE(a.process_running_input(*obj(*on_monitor)));
  // An empty list, not an empty optional: the process is known and records no microphone, unlike
  // the unknown object that gives nullopt.
  EXPECT_EQ(a.process_input_devices(*obj(*on_monitor)), std::vector<ObjectId>{});
  // The players are not ours; this process is.
  EXPECT_EQ(a.responsible_pid((*player)->pid()), 0);
  EXPECT_EQ(a.responsible_pid(a.self_pid()), a.self_pid());
  EXPECT_TRUE(a.executable_path((*player)->pid()).value_or("").ends_with("/pacat"));

  // Kept before the stop, so the lookup does not depend on what pid() gives afterwards.
  const pid_t gone = (*player)->pid();
  (*player)->stop();
  EXPECT_TRUE(eventually([&] { return !process_of(a, gone); }));
}

// --- microphone --------------------------------------------------------------------------

TEST_F(PulseTest, MicrophoneDeliversTheSourceAtItsFormatWithHostTimes) {
  NEED_SERVER();
  auto eng = audio->make_mic_engine();
  ASSERT_TRUE(eng);
  const Format f = eng->input_format();
  EXPECT_EQ(f.sample_rate, 48000.0);
  EXPECT_EQ(f.channels, 1u);
  Collected got;
  eng->install_tap(4096, f, got.tap());
  eng->prepare();
  ASSERT_TRUE(eng->start());
  EXPECT_TRUE(eng->is_running());
  // The test server's microphone may start late; until its first sound it is silent.
  ASSERT_TRUE(eventually([&] { return tone(got.tail(got.mono, 24000), 440, 48000) > 0.02; }));
  eng->stop();
  EXPECT_FALSE(eng->is_running());
  // Read after stop() has returned. A buffer delivered during the following 200 ms would raise the
  // count.
  const size_t after_stop = got.count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(got.count(), after_stop);

  auto x = got.tail(got.mono, 24000);
  // A comparison instead of a fixed level: 440 Hz must stand ten times above a frequency the
  // source does not play, so mere noise does not pass.
  EXPECT_GT(tone(x, 440, 48000), 10 * tone(x, 1000, 48000));
  EXPECT_TRUE(got.host_valid);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Host times are nanoseconds of the monotonic clock, so the test reads the same clock to
  // compare.
  const uint64_t now_ns = uint64_t(now.tv_sec) * 1'000'000'000ULL + uint64_t(now.tv_nsec);
  // The difference is unsigned, so a host time in the future fails too: one nanosecond ahead wraps
  // round to 2^64 - 1, far above two seconds.
  EXPECT_LT(now_ns - got.last_host, 2'000'000'000ULL);
}

TEST_F(PulseTest, ChosenSourceIsRecordedAndUnusableChoicesFail) {
  NEED_SERVER();
  auto eng = audio->make_mic_engine();
  auto sine44 = *by_uid(*audio, "tamo_sine44");
  // A sink and an unknown id are both refused, and neither keeps the valid choice after them from
  // working.
  EXPECT_FALSE(eng->set_input_device(*by_uid(*audio, "tamo_speakers")));
  EXPECT_FALSE(eng->set_input_device(31337));
  ASSERT_TRUE(eng->set_input_device(sine44));
  // The format follows the chosen source before anything is started, which is why the tap below
  // can be installed with it.
  EXPECT_EQ(eng->input_format().sample_rate, 44100.0);
  Collected got;
  eng->install_tap(4096, eng->input_format(), got.tap());
  ASSERT_TRUE(eng->start());
  // 22050 samples are half a second at this source's rate.
  ASSERT_TRUE(eventually([&] { return tone(got.tail(got.mono, 22050), 660, 44100) > 0.02; }));
  // Destroys the engine while it runs, without a stop() first. The sound collected so far is
  // examined afterwards.
  eng.reset();
  auto x = got.tail(got.mono, 22050);
  // 440 Hz is what the default microphone plays, so this tells the chosen source from the default
  // one.
  EXPECT_GT(tone(x, 660, 44100), 10 * tone(x, 440, 44100));
}

// --- taps --------------------------------------------------------------------------------

TEST_F(PulseTest, ApplicationTapHearsOnlyTheListedProcess) {
  NEED_SERVER();
  auto& a = *audio;
  auto zoom = server->play("zoom", 1000);
  auto other = server->play("firefox", 3000);
  ASSERT_TRUE(zoom && other);
  ASSERT_TRUE(eventually([&] {
    auto z = process_of(a, (*zoom)->pid());
    return z && a.process_running_output(*z);
  }));
  // With the first flag false the tap hears the listed processes; the whole-system tests pass an
  // empty list with the flag true.
  auto tap = a.create_process_tap({{*process_of(a, (*zoom)->pid())}, false, true, "Tamo"});
  ASSERT_TRUE(tap);
  EXPECT_EQ(a.tap_format(tap->id)->sample_rate, 48000.0);
  AggregateDescription d;
  d.name = "Tamo Systemton";
  d.uid = "agg-app";
  // No master or subdevice is named: an application tap makes a working aggregate without a clock
  // device, which a whole-system tap does not.
  d.taps = {{tap->uuid, true}};
  auto agg = a.create_aggregate_device(d);
  ASSERT_TRUE(agg);
  EXPECT_EQ(a.transport_type(*agg), transport::aggregate);
  EXPECT_EQ(a.nominal_rate(*agg), 48000.0);
  EXPECT_EQ(a.device_name(*agg), "Tamo Systemton");
  Collected got;
  auto proc = a.create_io_proc(*agg, got.io());
  ASSERT_TRUE(proc);
  ASSERT_EQ(a.device_start(*agg, *proc), 0);
  // Buffers come at once; the server may hold a new monitor's sound back for a while.
  ASSERT_TRUE(eventually([&] { return got.count() >= 10; }, 2s));
  ASSERT_TRUE(eventually([&] { return tone(got.tail(got.left, 12000), 1000, 48000) > 0.05; }));
  // Looked at once the tone's onset has passed: a stretch holding the onset has a little of
  // every frequency.
  size_t heard_at = 0;
  {
    std::lock_guard g(got.m);
    heard_at = got.left.size();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(got.m);
    // 14400 further frames are 300 ms. The 12000 examined next then lie wholly after `heard_at`,
    // with at least 2400 frames, or 50 ms, between the two.
    return got.left.size() >= heard_at + 14400;
  }));
  auto l = got.tail(got.left, 12000);
  EXPECT_LT(tone(l, 3000, 48000), 0.001);
  // The running tap follows a changed list: the other player is heard as well, and the
  // first one still.
  EXPECT_EQ(a.set_tap_processes(tap->id, {}), pulse_status::bad_object);
  // An id that belongs to no process is refused just as the empty list above is.
  EXPECT_EQ(a.set_tap_processes(tap->id, {31337}), pulse_status::bad_object);
  ASSERT_TRUE(process_of(a, (*other)->pid()));
  // The new list replaces the old one, so the first process is named again to stay audible.
  ASSERT_EQ(a.set_tap_processes(tap->id, {*process_of(a, (*zoom)->pid()), *process_of(a, (*other)->pid())}), 0);
  ASSERT_TRUE(eventually([&] { return tone(got.tail(got.left, 12000), 3000, 48000) > 0.05; }));
  EXPECT_GT(tone(got.tail(got.left, 12000), 1000, 48000), 0.05);
  // Buffers keep coming at the pace when nothing plays.
  (*zoom)->stop();
  // Empties the count, so the 20 buffers awaited next must all come after the player was stopped.
  got.clear();
  ASSERT_TRUE(eventually([&] { return got.count() >= 20; }, 3s));

  // From here the parts are taken down in the reverse of the order they were made: the proc, the
  // aggregate, then the tap it refers to.
  EXPECT_EQ(a.device_stop(*agg, *proc), 0);
  const size_t n = got.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got.count(), n);
  EXPECT_EQ(a.destroy_io_proc(*agg, *proc), 0);
  EXPECT_EQ(a.destroy_aggregate_device(*agg), 0);
  EXPECT_EQ(a.destroy_process_tap(tap->id), 0);
  EXPECT_FALSE(a.device_alive(*agg));
}

TEST_F(PulseTest, WholeSystemTapNeedsTheOutputAsClockAndHearsEveryone) {
  NEED_SERVER();
  auto& a = *audio;
  auto zoom = server->play("zoom", 1000);
  auto other = server->play("firefox", 3000);
  ASSERT_TRUE(zoom && other);
  auto tap = a.create_process_tap({{}, true, true, "Tamo"});
  ASSERT_TRUE(tap);
  AggregateDescription d;
  d.name = "Tamo Systemton";
  d.uid = "agg-all";
  d.taps = {{tap->uuid, true}};
  // Refused because no master is set. The same description is then completed and accepted, so the
  // clock is what makes the difference.
  auto refused = a.create_aggregate_device(d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), pulse_status::needs_clock);
  d.tap_auto_start = true;
  d.master = a.device_uid(*a.default_system_output());
  d.subdevices = {*d.master};
  auto agg = a.create_aggregate_device(d);
  ASSERT_TRUE(agg);
  // The output stream comes with the named speaker; the tap itself only adds input.
  EXPECT_EQ(a.stream_count(*agg, Scope::output), 1u);
  Collected got;
  auto proc = a.create_io_proc(*agg, got.io());
  ASSERT_EQ(a.device_start(*agg, *proc), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(got.m);
    // A full second at 48000 frames. Only its last half is examined, which leaves the start of the
    // stream out of the measurement.
    return got.left.size() >= 48000;
  }));
  auto l = got.tail(got.left, 24000);
  EXPECT_GT(tone(l, 1000, 48000), 0.05);
  EXPECT_GT(tone(l, 3000, 48000), 0.05);
  // A whole-system tap has no list of processes to change.
  EXPECT_EQ(a.set_tap_processes(tap->id, {*process_of(a, (*zoom)->pid())}), pulse_status::bad_object);
  EXPECT_EQ(a.destroy_io_proc(*agg, *proc), 0);
  EXPECT_EQ(a.destroy_aggregate_device(*agg), 0);
  EXPECT_EQ(a.destroy_process_tap(tap->id), 0);
}

// --- changes -------------------------------------------------------------------------------

TEST_F(PrivatePulseTest, LosingTheSourceStopsTheEngineWithANotice) {
  NEED_SERVER();
  auto& a = *audio;
  auto mic = *by_uid(a, "tamo_mic");
  auto eng = a.make_mic_engine();
  // Pins the engine to this source. An engine left on the default follows other rules when the
  // default changes, as the next test shows.
  ASSERT_TRUE(eng->set_input_device(mic));
  std::atomic<int> notices = 0;
  eng->add_config_observer([&] { ++notices; });
  std::atomic<int> device_events = 0;
  // The comparison adds 1 for an `alive` notice and 0 for any other, so other device notices are
  // ignored.
  a.add_device_listener(mic, [&](Property p) { device_events += p == Property::alive; });
  Collected got;
  eng->install_tap(4096, eng->input_format(), got.tap());
  ASSERT_TRUE(eng->start());
  ASSERT_TRUE(eventually([&] { return got.count() > 2; }));
  // The module that provides the microphone; without it the source disappears while the server
  // goes on running.
  auto unloaded = server->unload_module("module-remap-source");
  ASSERT_TRUE(unloaded) << unloaded.error();
  // Waits for both notices, which may arrive in either order, before the state is read.
  ASSERT_TRUE(eventually([&] { return notices >= 1 && device_events >= 1; }));
  EXPECT_FALSE(eng->is_running());
  EXPECT_FALSE(a.device_alive(mic));
  EXPECT_FALSE(eng->start());  // pinned to a source that is gone
}

TEST_F(PrivatePulseTest, DefaultChangesFireListenersAndStopAnEngineOnTheDefault) {
  NEED_SERVER();
  auto& a = *audio;
  std::mutex m;
  std::vector<Property> seen;
  // Removed before what it touches goes: notices may still be on their way at the end.
  struct Removed {
    // Declared after the mutex and the vector its listener uses, so it is destroyed before them,
    // also when a failed assertion leaves the test early.
    AudioSystem& a;
    ListenerId id;
    ~Removed() { a.remove_listener(id); }
  } listener{a, a.add_system_listener([&](Property p) {
    std::lock_guard l(m);
    seen.push_back(p);
  })};
  // Only notices posted after it was added: a default change of the first load, still
  // queued, would say nothing about the changes below.
  auto eng = a.make_mic_engine();
  std::atomic<int> notices = 0;
  eng->add_config_observer([&] { ++notices; });
  ASSERT_TRUE(eng->start());
  ASSERT_TRUE(server->pactl({"set-default-source", "tamo_sine"}));
  ASSERT_TRUE(server->pactl({"set-default-sink", "tamo_headset"}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    auto has = [&](Property p) { return std::find(seen.begin(), seen.end(), p) != seen.end(); };
    // One change of the default sink has to report both outputs, since the system output has no
    // setting of its own here.
    return has(Property::default_input) && has(Property::default_output) && has(Property::default_system_output);
  }));
  // One notice is expected: the change of source stops the engine, and the change of sink does not
  // concern it.
  ASSERT_TRUE(eventually([&] { return notices == 1; }));
  EXPECT_FALSE(eng->is_running());
  EXPECT_EQ(a.default_input(), by_uid(a, "tamo_sine"));
  EXPECT_EQ(a.default_output(), by_uid(a, "tamo_headset"));
  ASSERT_TRUE(eng->start());  // now on the new default
  EXPECT_EQ(eng->input_format().sample_rate, 48000.0);
}

TEST_F(PrivatePulseTest, KilledServerStopsEverythingWithoutCrashing) {
  NEED_SERVER();
  auto& a = *audio;
  auto eng = a.make_mic_engine();
  std::atomic<int> notices = 0;
  eng->add_config_observer([&] { ++notices; });
  Collected mic;
  eng->install_tap(4096, eng->input_format(), mic.tap());
  ASSERT_TRUE(eng->start());
  auto tap = a.create_process_tap({{}, true, true, "Tamo"});
  AggregateDescription d;
  d.name = "Tamo Systemton";
  d.uid = "agg-kill";
  d.taps = {{tap->uuid, true}};
  // The clock device is named directly by its uid and listed in no subdevice, which is enough for
  // the aggregate to be made.
  d.master = "tamo_speakers";
  auto agg = a.create_aggregate_device(d);
  ASSERT_TRUE(agg);
  Collected sys;
  auto proc = a.create_io_proc(*agg, sys.io());
  ASSERT_EQ(a.device_start(*agg, *proc), 0);
  // Both streams must be delivering before the kill, or the checks after it would prove nothing
  // about running streams.
  ASSERT_TRUE(eventually([&] { return mic.count() > 1 && sys.count() > 1; }));

  server->kill_now();
  // The loss reaches the backend some time after the kill; the engine's notice is the sign that it
  // has been handled.
  ASSERT_TRUE(eventually([&] { return notices >= 1; }));
  EXPECT_FALSE(eng->is_running());
  EXPECT_TRUE(a.devices().size() == 1);  // only the aggregate device is left
  EXPECT_FALSE(eng->start());
  // Stopping what the lost server already stopped must be harmless, and the proc's stop still
  // reports 0.
  eng->stop();
  EXPECT_EQ(a.device_stop(*agg, *proc), 0);
  const size_t m = mic.count(), s = sys.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mic.count(), m);
  EXPECT_EQ(sys.count(), s);
  // Taking the parts down needs no server: each call has to succeed with none to talk to.
  EXPECT_EQ(a.destroy_io_proc(*agg, *proc), 0);
  EXPECT_EQ(a.destroy_aggregate_device(*agg), 0);
  EXPECT_EQ(a.destroy_process_tap(tap->id), 0);
}

TEST_F(PrivatePulseTest, ServerBackOnItsSocketFiresServiceRestartedAndListsAgain) {
  NEED_SERVER();
  auto& a = *audio;
  std::atomic<int> restarted = 0;
  a.add_system_listener([&](Property p) { restarted += p == Property::service_restarted; });
  // The id is kept from before the kill, to be compared with the one listed after the restart.
  const auto mic = by_uid(a, "tamo_mic");
  ASSERT_TRUE(mic);
  server->kill_now();
  // The backend must have noticed the loss before the server is started again, or there would be
  // no clear return to report.
  ASSERT_TRUE(eventually([&] { return a.devices().empty(); }));
  ASSERT_TRUE(server->restart());
  // The notice and the refilled device list are awaited together, so the lookups below find a
  // loaded list.
  ASSERT_TRUE(eventually([&] { return restarted == 1 && by_uid(a, "tamo_mic").has_value(); }));
  EXPECT_EQ(by_uid(a, "tamo_mic"), mic);  // a device keeps its id under its name
  auto eng = a.make_mic_engine();
  EXPECT_TRUE(eng->start());
}

// A private server and a backend that counts its attempts to connect.
class CountingPulseTest : public PulseTest {
 protected:
  void SetUp() override {
    // Set before use(), which makes the backend from these options, so the very first attempt is
    // counted too.
    options.on_connect_attempt = [this] { ++attempts; };
    use(support::PulseServer::start());
  }
  void TearDown() override { audio.reset(); }  // before the counter goes
  // Atomic because the backend may count on a thread of its own while the test reads. It belongs
  // to the derived fixture and so would be destroyed before the base's `audio`, which is why
  // TearDown() releases that first.
  std::atomic<int> attempts = 0;
};

// While the server is away the backend watches for its socket instead of polling, and
// tries the server as soon as its socket is back.
TEST_F(CountingPulseTest, AnAbsentServerCostsNoAttemptsAndIsTriedOnceItsSocketIsBack) {
  NEED_SERVER();
  auto& a = *audio;
  std::atomic<int> restarted = 0;
  a.add_system_listener([&](Property p) { restarted += p == Property::service_restarted; });
  ASSERT_TRUE(eventually([&] { return by_uid(a, "tamo_mic").has_value(); }));
  // The baseline: connecting to a server that is there takes a single attempt, and the count must
  // stay at 1 while it is away.
  EXPECT_EQ(attempts, 1);
  server->kill_now();
  ASSERT_TRUE(eventually([&] { return a.devices().empty(); }));
  // Three seconds without a server: a backend that polled every second tried again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(attempts, 1);
  ASSERT_TRUE(server->restart());
  ASSERT_TRUE(eventually([&] { return restarted == 1 && by_uid(a, "tamo_mic").has_value(); }));
  // The socket's appearance, and at most a few quick tries while the server starts up.
  EXPECT_GE(attempts, 2);
  // With the first connection counted as one, this leaves room for one to six attempts after the
  // restart.
  EXPECT_LE(attempts, 7);
}

using support::threads_named;

TEST_F(PrivatePulseTest, TheLastOwnerMayLetGoInsideAListener) {
  NEED_SERVER();
  // The listener holds the only reference: the backend goes inside its own block, and
  // its listener thread then ends by itself without touching what went with it.
  auto held = std::make_shared<std::shared_ptr<AudioSystem>>(std::move(audio));
  // Shared, not a plain local, so that the listener and the test each keep it alive whichever
  // finishes first.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  (*held)->add_system_listener([held, gone](Property) {
    // The exchange empties the shared handle, so a second notice finds null and does nothing.
    // `last` then holds the final reference and drops it inside the listener. The captures are
    // used once more after that, so the backend has to keep a running listener alive until it
    // returns.
    if (auto last = std::exchange(*held, nullptr)) {
      last.reset();
      *gone = true;
    }
  });
  // Drops the test's own handle. The listener's copy is now the only way to the backend, and the
  // change of sink below is what sets it off.
  held.reset();
  ASSERT_TRUE(server->pactl({"set-default-sink", "tamo_headset"}));
  ASSERT_TRUE(eventually([&] { return gone->load(); }));
  EXPECT_TRUE(eventually([] { return threads_named("tamo-pulse-ev") == 0; }));
}

TEST(PulseNoServer, EverythingReadsEmptyAndNothingWaits) {
  const auto t0 = std::chrono::steady_clock::now();
  auto a = make_pulse_audio({"unix:/nonexistent/tamo-no-server"});
  // Making the backend must not wait for a connection, even when there is no server to answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(a->devices().empty());
  EXPECT_TRUE(a->process_objects().empty());
  EXPECT_EQ(a->default_input(), std::nullopt);
  EXPECT_FALSE(a->has_capture_device());
  auto eng = a->make_mic_engine();
  ASSERT_TRUE(eng);
  // Without a server there is no source to take a format from, and zero channels says so.
  EXPECT_EQ(eng->input_format().channels, 0u);
  auto started = eng->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), pulse_status::no_server);
  // A tap can be described without a server; it is the aggregate that fails, because its clock
  // device can't be found.
  auto tap = a->create_process_tap({{}, true, true, "Tamo"});
  ASSERT_TRUE(tap);
  AggregateDescription d;
  d.uid = "agg";
  d.taps = {{tap->uuid, true}};
  d.master = "tamo_speakers";
  EXPECT_FALSE(a->create_aggregate_device(d));  // no such clock device
}

// How the server's properties map: transport from the bus, the class and the active port;
// a built-in output's data source from its port.
TEST(PulseProps, TransportAndDataSource) {
  // One set of properties with both expected results; `what` names the row when a check fails.
  struct Case {
    const char* what;
    pulse::DeviceProps props;
    uint32_t transport, data_source;
  };
  // The properties are given by position and trailing ones may be left out. The rows also fix
  // which property wins: an HDMI port gives hdmi even on a usb or pci bus, and a headset port type
  // gives headphones although the port's name says only "analog-output".
  const Case cases[] = {
      {"null sink", {"", "abstract"}, transport::virtual_device, 0},
      {"filter", {"", "filter"}, transport::virtual_device, 0},
      {"usb headset", {"usb", "sound", "alsa"}, transport::usb, 0},
      {"bluetooth by bus", {"bluetooth", "sound"}, transport::bluetooth, 0},
      {"bluetooth by api", {"", "sound", "bluez"}, transport::bluetooth, 0},
      {"built-in speaker", {"pci", "sound", "alsa", "analog-output-speaker", "Speakers", PA_DEVICE_PORT_TYPE_SPEAKER},
       transport::builtin, data_source::internal_speaker},
      {"built-in headphones by name", {"pci", "sound", "alsa", "analog-output-headphones", "Headphones"},
       transport::builtin, data_source::headphones},
      {"built-in headset by type", {"pci", "sound", "alsa", "analog-output", "Analog", PA_DEVICE_PORT_TYPE_HEADSET},
       transport::builtin, data_source::headphones},
      {"built-in line out", {"pci", "sound", "alsa", "analog-output-lineout", "Line Out"}, transport::builtin, 0},
      {"built-in without ports", {"pci", "sound"}, transport::builtin, 0},
      {"hdmi on pci", {"pci", "sound", "alsa", "hdmi-output-0", "HDMI / DisplayPort", PA_DEVICE_PORT_TYPE_HDMI},
       transport::hdmi, 0},
      {"hdmi only", {"pci", "sound", "alsa", "hdmi-output-1", "HDMI 2"}, transport::hdmi, 0},
      {"displayport", {"pci", "sound", "alsa", "dp-output", "DisplayPort"}, transport::displayport, 0},
      {"hdmi by description", {"usb", "sound", "alsa", "output-1", "HDMI"}, transport::hdmi, 0},
      {"firewire", {"firewire", "sound"}, transport::firewire, 0},
      {"nothing known", {"", "sound"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both functions run on each row, so the table also shows that a data source is named only for
    // built-in outputs, and there only for speakers and headphones; a line out gives 0.
    EXPECT_EQ(pulse::transport_for(c.props), c.transport);
    EXPECT_EQ(pulse::output_data_source(c.props), c.data_source);
  }
}

}  // namespace
}  // namespace platform::audio
