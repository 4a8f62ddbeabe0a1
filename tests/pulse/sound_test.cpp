// What a recording sounds like, on a private headless sound server, decoded from the chunk
// files: a meeting application playing 1 kHz without a break and a 440 Hz microphone come
// back without clicks or gaps and at their level, through the per-application tap and the
// whole-system tap alike; a second stream of the application joining mid-recording adds
// no gap and nothing that clips; a marker played 100 ms after "start" answered is in the
// first chunk; and a microphone that hears the sink itself lines up with the tap.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/pulse.hpp"
#include "base/json.hpp"
#include "engine/capture.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "engine/testing/events.hpp"
#include "support/need.hpp"
#include "support/pulse_server.hpp"
#include "support/recording_pcm.hpp"
#include "support/sound_check.hpp"

namespace {

using namespace std::chrono_literals;
using macos::engine;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kFramesPerChunk = 47;  // ADTS frames of 1024 samples: about a second

std::vector<int16_t> s16(const std::vector<float>& x) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = int16_t(std::lround(32767.0 * std::clamp(x[i], -1.0f, 1.0f)));
  return out;
}

// A 3 kHz burst of 30 ms under a Hann window: it stands out from the tones and barely
// touches them.
std::vector<float> marker() {
  const size_t n = size_t(0.030 * kRate);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n - 1));
    x[i] = float(0.4 * w * std::sin(2 * std::numbers::pi * 3000 * double(i) / kRate));
  }
  return x;
}

// Where the marker's 3 kHz is strongest in `x` (5 ms steps), in samples, and how far it
// stands out: its level against the median window's (a sound without the marker has no
// window that stands out).
struct MarkerPlace {
  size_t at = 0;
  double stands_out = 0;
};

MarkerPlace marker_at(const std::vector<float>& x) {
  MarkerPlace best;
  double best_level = -1;
  std::vector<double> levels;
  const size_t w = 240;
  for (size_t at = 0; at + w <= x.size(); at += w) {
    double re = 0, im = 0;
    for (size_t i = 0; i < w; ++i) {
      const double ph = 2 * std::numbers::pi * 3000 * double(i) / kRate;
      re += x[at + i] * std::cos(ph);
      im += x[at + i] * std::sin(ph);
    }
    const double level = re * re + im * im;
    levels.push_back(level);
    if (level > best_level) best_level = level, best.at = at;
  }
  if (levels.empty()) return best;
  std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
  best.stands_out = best_level / std::max(levels[levels.size() / 2], 1e-12);
  return best;
}

class PulseSound : public ::testing::Test {
 public:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    auto s = support::PulseServer::start();
    if (!s) TAMO_NEED_SERVICE("no headless sound server: " + s.error());
    server = std::move(*s);
    engine_testing::Events::get().clear();
    macos::Platform p;
    p.audio = platform::audio::make_pulse_audio({server->address()});
    audio = p.audio;
    ASSERT_TRUE(macos::install_platform(std::move(p)));
    dir = std::filesystem::temp_directory_path() / ("tamo-pulse-sound-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (server) engine("discard", {});
    const auto until = Clock::now() + 10s;
    while (macos::LIVE_THREADS.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(macos::LIVE_THREADS.load(), 0);
    if (fifo_fd >= 0) ::close(fifo_fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  base::json args(const base::json& source, const std::string& input = "") const {
    base::json a{{"meetingId", "00000000-0000-4000-8000-000000000001"},
                 {"dir", dir.string()},
                 {"sampleRate", kRate},
                 {"bitRate", 128000},
                 {"framesPerChunk", kFramesPerChunk},
                 {"segment", 0},
                 {"startIndex", 0},
                 {"channels", 2},
                 {"systemAudio", true},
                 {"systemAudioOptional", false},
                 {"elapsedSeconds", 0},
                 {"source", source}};
    if (!input.empty()) a["inputId"] = input;
    return a;
  }

  bool playing(pid_t pid) {
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      auto obj = audio->process_object_for_pid(pid);
      if (obj && audio->process_running_output(*obj)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until `device` hands over sound: a null sink just started renders its first
  // block two seconds ahead and plays nothing to its monitor until that has passed.
  bool sounding(const std::string& device) {
    const std::string cmd = "timeout 20 parec --server=" + server->address() + " --device=" + device +
                            " --raw --format=s16le --channels=1 --latency-msec=10";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return false;
    int16_t buf[480];
    bool heard = false;
    size_t n = 0;
    while (!heard && (n = std::fread(buf, sizeof buf[0], 480, f)) > 0)
      heard = std::any_of(buf, buf + n, [](int16_t v) { return v != 0; });
    ::pclose(f);  // parec ends at its next write
    return heard;
  }

  // A player of "zoom" reading a FIFO: it plays what the test writes, when it writes it.
  std::unique_ptr<support::Player> fifo_player() {
    const auto path = (dir / "marker.fifo").string();
    if (::mkfifo(path.c_str(), 0600) != 0) return nullptr;
    auto p = server->play_raw("zoom", path, "", 10);
    if (!p) return nullptr;
    fifo_fd = ::open(path.c_str(), O_WRONLY);  // waits for the player to open it
    return fifo_fd >= 0 ? std::move(*p) : nullptr;
  }
  bool write_fifo(const std::vector<float>& x) {
    auto pcm = s16(x);
    const auto bytes = pcm.size() * sizeof(int16_t);
    return ::write(fifo_fd, pcm.data(), bytes) == ssize_t(bytes);
  }

  std::unique_ptr<support::PulseServer> server;
  std::shared_ptr<platform::audio::AudioSystem> audio;
  std::filesystem::path dir;
  int fifo_fd = -1;
};


// 30 s of the meeting application's 1 kHz (amplitude 0.5) and the microphone's 440 Hz; a
// second stream of the application (2 kHz, amplitude 0.25) joins at 4 s; a marker is
// played 100 ms after "start" answered.
void continuous_recording(PulseSound& t, const base::json& source, const std::string& mode) {
  auto zoom = t.server->play("zoom", 1000, 60, 0.5);
  ASSERT_TRUE(zoom);

  auto mark = t.fifo_player();
  ASSERT_TRUE(mark);
  ASSERT_TRUE(t.playing((*zoom)->pid()));
  ASSERT_TRUE(t.sounding("tamo_speakers.monitor"));
  // What the server itself hands a client of the sink's monitor, beside the recording: a
  // break the player made (a player starved on a loaded machine) is in both.
  const auto reference_path = (t.dir / "server.f32").string();
  auto reference = t.server->record_to("tamo-reference", "tamo_speakers.monitor", reference_path);
  ASSERT_TRUE(reference) << reference.error();
  auto started = engine("start", t.args(source));
  const auto answered = Clock::now();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->value("sourceMode", ""), mode);
  std::this_thread::sleep_until(answered + 100ms);
  ASSERT_TRUE(t.write_fifo(marker()));
  std::this_thread::sleep_until(answered + 4s);
  auto second = t.server->play("zoom", 2000, 60, 0.25);
  ASSERT_TRUE(second);
  std::this_thread::sleep_until(answered + 30s);
  ASSERT_TRUE(engine("stop", {}));
  std::this_thread::sleep_for(200ms);
  (*reference)->stop();

  auto pcm = support::decode_recording(t.dir);
  ASSERT_TRUE(pcm) << pcm.error();
  ASSERT_EQ(pcm->channels.size(), 2u);
  EXPECT_EQ(pcm->errors, 0);
  const auto& left = pcm->channels[0];
  const auto& right = pcm->channels[1];
  EXPECT_GT(double(right.size()) / kRate, 29.0);

  // The encoder's priming (2112 samples) comes first, its flush last. A microphone that
  // starts late is silent until then; it is checked from its first sound on.
  const auto tail = size_t(0.1 * kRate);
  auto r = support::check_tone(std::span<const float>(right).first(right.size() - tail), kRate,
                               {.hz = 1000, .skip_ms = 100});
  auto mic_from = support::check_tone(left, kRate, {.hz = 440, .skip_ms = 100}).first_sound.value_or(0);
  const std::span<const float> mic_span = std::span<const float>(left).subspan(mic_from).first(left.size() - mic_from - tail);
  auto l = support::check_tone(mic_span, kRate, {.hz = 440, .skip_ms = 100});
  std::printf("[ %s ] microphone from %.1f ms:\n%s\n[ %s ] application:\n%s\n", mode.c_str(),
              1e3 * double(mic_from) / kRate, support::describe(l).c_str(), mode.c_str(),
              support::describe(r).c_str());
  // The microphone's tone comes back whole.
  EXPECT_TRUE(l.discontinuities.empty() && l.steps.empty() && l.clicks.empty()) << support::describe(l);
  // The server's own sound, lined up with the recording by the marker: a break or a
  // silence within 30 ms of one in the server's sound is the player's, not the recording's.
  const size_t chunk = size_t(kFramesPerChunk * 1024);
  const auto found = marker_at(std::vector<float>(right.begin(), right.begin() + long(std::min(right.size(), 3 * chunk))));
  EXPECT_GT(found.stands_out, 100.0) << "no marker in the first chunks";
  const size_t at = found.at;
  std::vector<float> server_sound;
  {
    std::ifstream f(reference_path, std::ios::binary);
    f.seekg(0, std::ios::end);
    server_sound.resize(size_t(f.tellg()) / sizeof(float));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(server_sound.data()), std::streamsize(server_sound.size() * sizeof(float)));
  }
  ASSERT_GT(server_sound.size(), size_t(30 * kRate));
  const auto server_found = marker_at(std::vector<float>(server_sound.begin(), server_sound.begin() + 6 * kRate));
  ASSERT_GT(server_found.stands_out, 100.0) << "no marker in the server's sound";
  const size_t server_at = server_found.at;
  const double shift_s = (double(server_at) - double(at)) / kRate;  // server time = recording time + shift
  auto s = support::check_tone(server_sound, kRate, {.hz = 1000, .skip_ms = 100});
  std::printf("[ %s ] the server's own sound (%.1f ms ahead of the recording):\n%s\n", mode.c_str(), 1e3 * shift_s,
              support::describe(s).c_str());
  auto in_server = [&](double seconds) {
    const double at_server = seconds + shift_s;
    const auto near = [&](double t) { return std::abs(t - at_server) < 0.03; };
    return std::any_of(s.discontinuities.begin(), s.discontinuities.end(), [&](auto& d) { return near(d.seconds); }) ||
           std::any_of(s.steps.begin(), s.steps.end(), [&](auto& d) { return near(d.seconds); }) ||
           std::any_of(s.clicks.begin(), s.clicks.end(), [&](auto& d) { return near(d.seconds); }) ||
           std::any_of(s.silences.begin(), s.silences.end(), [&](auto& g) { return near(double(g.at) / kRate); });
  };

  // The application's tone comes back whole, where the second stream joins too: a break,
  // a step, a click or a silence over 2 ms is the recording's own unless the server's
  // sound has it as well.
  size_t faults = 0;
  for (const auto& d : r.discontinuities) faults += !in_server(d.seconds);
  for (const auto& d : r.steps) faults += !in_server(d.seconds);
  for (const auto& d : r.clicks) faults += !in_server(d.seconds);
  EXPECT_EQ(faults, 0u) << support::describe(r);
  for (const auto& gap : r.silences) {
    const double gap_s = double(gap.at) / kRate;
    if (!in_server(gap_s)) {
      EXPECT_LE(gap.ms, 2.0) << "silence at " << gap_s << " s";
    }
  }
  EXPECT_LE(l.longest_silence_ms, 2.0);
  EXPECT_NEAR(r.tone_dbfs, -6.02, 1.0);
  EXPECT_NEAR(l.tone_dbfs, -6.02, 1.0);
  EXPECT_LE(r.peak_dbfs, 0.0);
  EXPECT_LE(l.peak_dbfs, 0.0);

  // The marker is in the first chunk, so the recording begins no later than 100 ms after
  // the answer; the application's sound is there from the start as well.
  std::printf("[ %s ] marker at %.1f ms of the file, %.0f times the median window (first chunk: %.1f ms); "
              "application from %.1f ms\n",
              mode.c_str(), 1e3 * double(at) / kRate, found.stands_out, 1e3 * double(chunk) / kRate,
              r.first_sound ? 1e3 * double(*r.first_sound) / kRate : -1.0);
  EXPECT_LT(at, chunk);
  ASSERT_TRUE(r.first_sound);
  EXPECT_LT(*r.first_sound, at);
}

TEST_F(PulseSound, MeetingApplicationAndMicrophoneWithoutClicksOrGaps) {
  continuous_recording(*this, {{"kind", "apps"}, {"bundleIds", {"us.zoom.xos"}}}, "apps");
}

TEST_F(PulseSound, WholeSystemWithoutClicksOrGaps) { continuous_recording(*this, {{"kind", "all"}}, "all"); }

// A microphone that is a remap of the sink's monitor hears exactly what the tap records:
// the two channels line up.
TEST_F(PulseSound, AMicrophoneHearingTheSinkLinesUpWithTheTap) {
  auto loaded = server->pactl({"load-module", "module-remap-source", "source_name=tamo_echo",
                               "master=tamo_speakers.monitor", "source_properties=device.description=Echo"});
  ASSERT_TRUE(loaded) << loaded.error();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<float> noise(size_t(60 * kRate));
  for (auto& v : noise) v = u(rng);
  auto zoom = server->play_samples("zoom", noise);
  ASSERT_TRUE(zoom);
  ASSERT_TRUE(playing((*zoom)->pid()));
  ASSERT_TRUE(sounding("tamo_speakers.monitor"));
  for (const auto& [source, mode] : {std::pair<base::json, std::string>{{{"kind", "apps"}, {"bundleIds", {"us.zoom.xos"}}}, "apps"},
                                     std::pair<base::json, std::string>{{{"kind", "all"}}, "all"}}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(dir / "rec");
    std::filesystem::create_directories(dir / "rec");
    auto a = args(source, "tamo_echo");
    a["dir"] = (dir / "rec").string();
    auto started = engine("start", a);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->value("sourceMode", ""), mode);
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(engine("stop", {}));
    auto pcm = support::decode_recording(dir / "rec");
    ASSERT_TRUE(pcm) << pcm.error();
    ASSERT_EQ(pcm->channels.size(), 2u);
    const auto& l = pcm->channels[0];
    const auto& r = pcm->channels[1];
    ASSERT_GT(l.size(), size_t(4 * kRate));
    // From 2 s on, past the start.
    const std::span<const float> ls(l.data() + 2 * kRate, l.size() - 2 * kRate);
    const std::span<const float> rs(r.data() + 2 * kRate, r.size() - 2 * kRate);
    auto o = support::channel_offset(ls, rs, kRate);
    ASSERT_TRUE(o);
    std::printf("[ %s ] the tap against the microphone: %.2f ms (correlation %.3f)\n", mode.c_str(), o->ms,
                o->correlation);
    // Noise through the AAC coder (which codes some noise bands as noise of its own)
    // correlates between about 0.35 and 0.9 from run to run; unrelated sound stays under
    // 0.2.
    EXPECT_GT(o->correlation, 0.25);
    // The remap source hands on each of the sink's render blocks (7.5 ms here) once the
    // block has played, while the tap's monitors have it as soon as it is rendered: the tap
    // stamps its sound with when the sink plays it, so the two line up.
    EXPECT_LT(std::abs(o->ms), 5.0);
  }
}

}  // namespace
