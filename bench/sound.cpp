// How a recording sounds under CPU pressure: clicks, gaps, a late start and the offset
// between the microphone and the application, decoded back from the chunk files.
//
//   sound [seconds]        (default 30: the tone recording; the echo recording is a third)
//
// Starts a private headless sound server of its own (scripts/services.sh's: a 440 Hz USB
// microphone, null sinks) and, for each load, records the way the shipped program does
// (the engine's "prepare" and "start" with the arguments the recorder plugin builds, stereo
// "high", microphone left and "zoom" right) with this process pinned to a few CPUs beside
// busy loops pinned to the same ones, which it starts and stops itself:
//   2 CPUs beside 3 busy loops, then 1 CPU beside 4.
// Per load, two recordings:
//   tones  "zoom" plays 1 kHz with a 30 ms 3 kHz marker 4 s in, the microphone hears
//          440 Hz: discontinuities, steps, clicks and silences per channel (the sound
//          check of tests/support), and the start delay: from "start" answered to the
//          moment the first sound of the application channel was played. The marker's
//          play time comes from a parec of the sink's monitor that runs alongside (on the
//          other CPUs, as a measuring instrument; its sample clock is tied to the wall
//          clock by its reads' arrival);
//          the marker's place in the recording then dates the recording's first sound.
//   echo   the microphone is a remap of the sink's monitor and "zoom" plays noise: how
//          much later the application channel carries the same sound (cross-correlation).
// Beside the tones recording, the anchor: parecs of the microphone and the sink's monitor
// (on the other CPUs), checked raw and after the same AAC encoder at the same bit rate (what the
// codec alone does to the tones).
// The last line, for 2 CPUs: "sound: discontinuities N, longest silence S ms, start delay
// D ms, offset O ms" (N over both channels, S the longer of the two).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/pulse.hpp"
#include "base/json.hpp"
#include "codec/aac.hpp"
#include "codec/testing/adts_decode.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "recorder_core/adts.hpp"
#include "recorder_core/macos.hpp"
#include "recording_args.hpp"
#include "support/pulse_server.hpp"
#include "support/recording_pcm.hpp"
#include "support/sound_check.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr double kMarkerAt = 4.0;  // seconds into the player's sound
constexpr double kMarkerHz = 3000;

double since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

// ---- CPUs and load ------------------------------------------------------------------

cpu_set_t set_of(const std::vector<int>& cpus) {
  cpu_set_t s;
  CPU_ZERO(&s);
  for (int c : cpus) CPU_SET(c, &s);
  return s;
}

// Every thread of this process onto `s` (threads started later inherit it).
void pin_self(const cpu_set_t& s) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec))
    sched_setaffinity(pid_t(std::atoi(e.path().filename().c_str())), sizeof s, &s);
}

class BusyLoops {
 public:
  BusyLoops(int n, const cpu_set_t& s) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        sched_setaffinity(0, sizeof s, &s);
        volatile unsigned long x = 0;
        for (;;) {
          const unsigned long next = x + 1;
          x = next;
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// ---- the reference: parec with its reads timed -----------------------------------

class Reference {
 public:
  // On the CPUs `s`, the reads timed on them too.
  Reference(const std::string& server, const std::string& device, const cpu_set_t& s) : cpus_(s) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Made before the fork: the child of a threaded process only calls what is safe there.
    const std::string srv = "--server=" + server, dev = "--device=" + device;
    pid_ = fork();
    if (pid_ == 0) {
      sched_setaffinity(0, sizeof s, &s);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execlp("parec", "parec", srv.c_str(), dev.c_str(), "--format=float32le", "--rate=48000", "--channels=1",
             "--raw", "--latency-msec=10", "--property=application.name=tamo-bench-reference",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~Reference() { stop(); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // After stop: the samples, and the wall time (against `t0`) at which sample 0 was
  // captured: the earliest that every read's arrival allows.
  const std::vector<float>& samples() const { return samples_; }
  // Whether a sound (above -60 dBFS) has come yet.
  bool heard() const { return heard_.load(); }
  double start_time(Clock::time_point t0) const { return since(t0, Clock::time_point{}) + start_; }

 private:
  void read_all() {
    pthread_setname_np(pthread_self(), "tamo-bench-ref");
    sched_setaffinity(0, sizeof cpus_, &cpus_);
    std::vector<char> bytes;
    char buf[4096];
    start_ = 1e300;
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      const auto now = Clock::now();
      bytes.insert(bytes.end(), buf, buf + n);
      const std::size_t whole = bytes.size() / 4;
      const std::size_t had = samples_.size();
      samples_.resize(had + whole);
      std::memcpy(samples_.data() + had, bytes.data(), whole * 4);
      for (std::size_t i = had; i < samples_.size() && !heard_.load(); ++i)
        if (std::fabs(samples_[i]) > 1e-3f) heard_ = true;
      bytes.erase(bytes.begin(), bytes.begin() + long(whole * 4));
      const double arrived = std::chrono::duration<double>(now.time_since_epoch()).count();
      start_ = std::min(start_, arrived - double(samples_.size()) / kRate);
    }
  }

  cpu_set_t cpus_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<float> samples_;
  std::atomic<bool> heard_{false};
  double start_ = 0;  // seconds on the steady clock's epoch
};

// ---- sounds ---------------------------------------------------------------------------

std::vector<float> tone_with_marker(double seconds) {
  std::vector<float> v(std::size_t(seconds * kRate));
  const std::size_t m0 = std::size_t(kMarkerAt * kRate), mlen = std::size_t(0.03 * kRate);
  for (std::size_t i = 0; i < v.size(); ++i) {
    double s = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(i) / kRate);
    if (i >= m0 && i < m0 + mlen) {
      const double h = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - m0) / double(mlen));
      s += 0.25 * h * std::sin(2 * std::numbers::pi * kMarkerHz * double(i - m0) / kRate);
    }
    v[i] = float(s);
  }
  return v;
}

std::vector<float> noise(double seconds) {
  std::mt19937 gen(18);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  std::vector<float> v(std::size_t(seconds * kRate));
  for (auto& s : v) s = u(gen);
  return v;
}

// Where the marker is loudest (5 ms windows, 1 ms apart, refined between them), in
// samples; none where it is not there.
std::optional<double> find_marker(const std::vector<float>& x) {
  const std::size_t n = 240, hop = 48;
  const double w = 2 * std::numbers::pi * kMarkerHz / kRate;
  std::vector<double> amp;
  for (std::size_t s = 0; s + n <= x.size(); s += hop) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double h = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (double(i) + 0.5) / double(n));
      re += h * x[s + i] * std::cos(w * double(i));
      im -= h * x[s + i] * std::sin(w * double(i));
    }
    amp.push_back(2 * std::hypot(re, im) / (double(n) / 2));
  }
  if (amp.empty()) return std::nullopt;
  const std::size_t k = std::size_t(std::max_element(amp.begin(), amp.end()) - amp.begin());
  if (amp[k] < 0.05) return std::nullopt;
  double at = double(k);
  if (k > 0 && k + 1 < amp.size()) {
    const double d = amp[k - 1] - 2 * amp[k] + amp[k + 1];
    if (d < 0) at += 0.5 * (amp[k - 1] - amp[k + 1]) / d;
  }
  return at * double(hop) + double(n) / 2;
}

// The same sound through the encoder alone: a stereo pair encoded as the engine does
// (AAC-LC at `bit_rate`) and decoded back.
std::vector<std::vector<float>> through_encoder(const std::vector<float>& left, const std::vector<float>& right,
                                                uint32_t bit_rate) {
  const std::size_t n = std::min(left.size(), right.size());
  auto enc = codec::make_aac_encoder({kRate, 2, bit_rate});
  if (!enc || n == 0) return {};
  std::vector<uint8_t> stream;
  auto add = [&](std::expected<std::vector<codec::Packet>, std::string> packets) {
    if (!packets) return;
    for (const auto& p : *packets) {
      auto h = recorder_core::adts::header(kRate, 2, p.size());
      if (!h) continue;
      stream.insert(stream.end(), h->begin(), h->end());
      stream.insert(stream.end(), p.begin(), p.end());
    }
  };
  const float* planes[2] = {left.data(), right.data()};
  add((*enc)->encode(std::span(planes, 2), n));
  add((*enc)->flush());
  return codec::testing::decode_adts(stream).planes;
}

// ---- one recording -------------------------------------------------------------------

struct Recording {
  support::RecordingPcm pcm;
  Clock::time_point answered;
  double wall_seconds = 0;  // from the answer to "stop"
  std::vector<float> ref_monitor, ref_mic;
  double ref_monitor_start = 0;  // seconds after `answered` of the monitor reference's sample 0
  double player_started = 0;     // seconds after `answered`: the player spawned, its stream seen
  double player_seen = 0;
};

bool playing(platform::audio::AudioSystem& audio, pid_t pid) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    auto obj = audio.process_object_for_pid(pid);
    if (obj && audio.process_running_output(*obj)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Where a recording runs: this process pinned to `pinned` beside `loops` busy loops
// there; the sound server, the players and the references stay on `free`.
struct Load {
  cpu_set_t pinned, free, everywhere;
  int loops = 0;
};

std::expected<Recording, std::string> record(support::PulseServer& pa, platform::audio::AudioSystem& audio,
                                             const Load& load, const std::vector<float>& app_sound,
                                             const std::string& input, double seconds, const fs::path& dir,
                                             bool with_reference) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Players and references start before the load: they are the machine's other programs.
  std::optional<Reference> monitor, mic;
  if (with_reference) {
    monitor.emplace(pa.address(), "tamo_speakers.monitor", load.free);
    mic.emplace(pa.address(), input, load.free);
  }
  const auto spawned = Clock::now();
  auto zoom = pa.play_samples("zoom", app_sound);
  if (!zoom) return std::unexpected(zoom.error());
  if (!playing(audio, (*zoom)->pid())) return std::unexpected("zoom's stream did not start");
  if (monitor) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!monitor->heard() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!monitor->heard()) return std::unexpected("zoom's sound did not reach the sink");
  }
  const auto seen = Clock::now();

  Recording r;
  std::expected<base::json, std::string> stopped;
  {
    pin_self(load.pinned);
    BusyLoops busy(load.loops, load.pinned);
    const auto args = bench::recording_args(dir, recorder_core::source::Source::apps({"us.zoom.xos"}), input);
    if (auto p = macos::engine("prepare", {{"systemAudio", true}, {"inputId", input}}); !p) {
      pin_self(load.everywhere);
      return std::unexpected("prepare: " + std::string(p.error()));
    }
    auto started = macos::engine("start", args);
    r.answered = Clock::now();
    if (!started) {
      pin_self(load.everywhere);
      return std::unexpected("start: " + std::string(started.error()));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto stop_at = Clock::now();
    auto s = macos::engine("stop", {});
    if (s) {
      stopped = std::move(*s);
    } else {
      stopped = std::unexpected(std::string(s.error()));
    }
    r.wall_seconds = since(r.answered, stop_at);
    pin_self(load.everywhere);
  }
  r.player_started = since(r.answered, spawned);
  r.player_seen = since(r.answered, seen);
  (*zoom)->stop();
  if (!stopped) return std::unexpected("stop: " + stopped.error());
  if (monitor) {
    monitor->stop();
    mic->stop();
    r.ref_monitor = monitor->samples();
    r.ref_mic = mic->samples();
    r.ref_monitor_start = monitor->start_time(r.answered);
  }
  auto pcm = support::decode_recording(dir);
  if (!pcm) return std::unexpected(pcm.error());
  if (pcm->channels.size() != 2) return std::unexpected("the recording is not stereo");
  r.pcm = std::move(*pcm);
  return r;
}

// ---- figures ---------------------------------------------------------------------------

// The encoder's first frames (priming, fade-in) and its flush are no sound of the tap's.
support::ToneReport check(const std::vector<float>& x, double hz) {
  const std::size_t tail = std::min<std::size_t>(x.size(), 2048);
  return support::check_tone(std::span(x).first(x.size() - tail), kRate, {.hz = hz, .skip_ms = 100});
}

void print_channel(const char* name, const support::ToneReport& r) {
  std::printf("  %-22s tone %6.2f dBFS, peak %6.2f dBFS, discontinuities %zu", name, r.tone_dbfs, r.peak_dbfs,
              r.discontinuities.size());
  if (!r.discontinuities.empty()) {
    std::printf(" (samples");
    for (std::size_t i = 0; i < r.discontinuities.size() && i < 12; ++i)
      std::printf(" %+.1f@%.2fs", r.discontinuities[i].samples, r.discontinuities[i].seconds);
    if (r.discontinuities.size() > 12) std::printf(" ...");
    std::printf(")");
  }
  std::printf(", steps %zu, clicks %zu, longest silence %.1f ms", r.steps.size(), r.clicks.size(),
              r.longest_silence_ms);
  if (!r.silences.empty()) {
    std::printf(" (over 2 ms:");
    for (std::size_t i = 0; i < r.silences.size() && i < 8; ++i)
      std::printf(" %.1f@%.2fs", r.silences[i].ms, double(r.silences[i].at) / kRate);
    if (r.silences.size() > 8) std::printf(" ...");
    std::printf(")");
  }
  std::printf("\n");
}

struct Figures {
  std::size_t discontinuities = 0;
  double longest_silence_ms = 0;
  std::optional<double> start_delay_ms;
  std::optional<double> offset_ms;
};

Figures run_load(support::PulseServer& pa, platform::audio::AudioSystem& audio, const std::vector<int>& cpus,
                 int loops, double seconds, const fs::path& dir, const cpu_set_t& everywhere) {
  Figures f;
  std::printf("\n%zu CPU%s (", cpus.size(), cpus.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < cpus.size(); ++i) std::printf("%s%d", i ? "," : "", cpus[i]);
  std::printf(") beside %d busy loops, %.0f s:\n", loops, seconds);
  std::fflush(stdout);
  Load load{set_of(cpus), everywhere, everywhere, loops};
  for (int c : cpus) CPU_CLR(c, &load.free);
  auto tones = record(pa, audio, load, tone_with_marker(seconds + 10), "tamo_mic", seconds, dir / "tones", true);
  std::expected<Recording, std::string> echo = std::unexpected("not run");
  if (tones) {
    auto index = pa.pactl({"load-module", "module-remap-source", "source_name=tamo_echo",
                           "master=tamo_speakers.monitor", "source_properties=device.description=Echo"});
    if (!index) {
      echo = std::unexpected("no echo source: " + index.error());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the backend sees the new source
      echo = record(pa, audio, load, noise(seconds / 3 + 10), "tamo_echo", seconds / 3, dir / "echo", false);
      (void)pa.pactl({"unload-module", std::string(index->substr(0, index->find_first_of("\r\n")))});
    }
  }
  if (!tones) {
    std::printf("  the tones recording failed: %s\n", tones.error().c_str());
    return f;
  }
  const auto& pcm = tones->pcm.channels;
  const auto mic = check(pcm[0], 440), app = check(pcm[1], 1000);
  std::printf("  recorded %.2f s of sound for %.2f s between the answer and \"stop\"\n",
              double(pcm[1].size()) / kRate, tones->wall_seconds);
  print_channel("microphone (left)", mic);
  print_channel("application (right)", app);
  f.discontinuities = mic.discontinuities.size() + app.discontinuities.size();
  f.longest_silence_ms = std::max(mic.longest_silence_ms, app.longest_silence_ms);

  // The anchor: the same streams through parec, raw and through the encoder.
  const auto ref_mic = check(tones->ref_mic, 440), ref_app = check(tones->ref_monitor, 1000);
  print_channel("parec microphone", ref_mic);
  print_channel("parec sink monitor", ref_app);
  const auto coded = through_encoder(tones->ref_mic, tones->ref_monitor, bench::recording_bit_rate());
  if (coded.size() == 2) {
    print_channel("parec + encoder, left", check(coded[0], 440));
    print_channel("parec + encoder, right", check(coded[1], 1000));
  }

  // Start delay: the marker's play time from the reference, its place in the recording.
  const auto in_rec = find_marker(pcm[1]);
  const auto in_ref = find_marker(tones->ref_monitor);
  if (!in_ref) {
    std::printf("  start delay: the marker is not in the reference\n");
  } else if (!in_rec || !app.first_sound) {
    const double played = tones->ref_monitor_start + *in_ref / kRate;
    std::printf("  start delay: more than %.0f ms (the marker played then is not in the recording)\n", played * 1000);
  } else {
    const double played = tones->ref_monitor_start + *in_ref / kRate;
    const double first = played - (*in_rec - double(*app.first_sound)) / kRate;
    f.start_delay_ms = first * 1000;
    std::printf("  start delay %.1f ms: the marker played %.1f ms after the answer, %.3f s into the application channel's sound\n",
                first * 1000, played * 1000, (*in_rec - double(*app.first_sound)) / kRate);
    std::printf("    (the player was spawned %.1f ms and its sound heard %.1f ms before the answer; the reference's\n"
                "    first sample %.1f ms after it, the marker %.3f s into the reference)\n",
                -tones->player_started * 1000, -tones->player_seen * 1000, tones->ref_monitor_start * 1000,
                *in_ref / kRate);
  }

  if (!echo) {
    std::printf("  offset: the echo recording failed: %s\n", echo.error().c_str());
    return f;
  }
  const auto& e = echo->pcm.channels;
  const std::size_t skip = std::size_t(0.5 * kRate);
  if (e[0].size() > 2 * skip && e[1].size() > 2 * skip) {
    auto o = support::channel_offset(std::span(e[0]).subspan(skip), std::span(e[1]).subspan(skip), kRate, 200);
    if (o) {
      f.offset_ms = o->ms;
      std::printf("  offset %.1f ms: the application channel against the microphone that hears the sink (correlation %.2f)\n",
                  o->ms, o->correlation);
    } else {
      std::printf("  offset: no match between the channels\n");
    }
  }
  return f;
}

std::string figure(const std::optional<double>& v) {
  if (!v) return "?";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", *v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 30;
  av_log_set_level(AV_LOG_QUIET);
  cpu_set_t everywhere;
  sched_getaffinity(0, sizeof everywhere, &everywhere);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &everywhere)) allowed.push_back(c);
  if (allowed.size() < 3) {
    std::fprintf(stderr, "sound: needs 3 CPUs or more (2 for the recording, the rest for the sound server)\n");
    return 1;
  }
  auto server = support::PulseServer::start();
  if (!server) {
    std::fprintf(stderr, "sound: %s\n", server.error().c_str());
    return 1;
  }
  auto& pa = **server;
  macos::Platform p;
  p.audio = platform::audio::make_pulse_audio({pa.address()});
  auto audio = p.audio;
  macos::install_platform(std::move(p));
  recorder_core::macos::set_emitter([](const base::json&) {});
  const fs::path dir = fs::temp_directory_path() / ("tamo-bench-sound-" + std::to_string(getpid()));

  std::printf("sound: stereo high through the engine, microphone 440 Hz left, \"zoom\" 1 kHz right\n");
  const std::vector<int> two(allowed.end() - 2, allowed.end()), one(allowed.end() - 1, allowed.end());
  const Figures on_one = run_load(pa, *audio, one, 4, seconds, dir, everywhere);
  const Figures on_two = run_load(pa, *audio, two, 3, seconds, dir, everywhere);
  fs::remove_all(dir);
  std::printf("\n1 CPU: discontinuities %zu, longest silence %.1f ms, start delay %s ms, offset %s ms\n",
              on_one.discontinuities, on_one.longest_silence_ms, figure(on_one.start_delay_ms).c_str(),
              figure(on_one.offset_ms).c_str());
  std::printf("sound: discontinuities %zu, longest silence %.1f ms, start delay %s ms, offset %s ms\n",
              on_two.discontinuities, on_two.longest_silence_ms, figure(on_two.start_delay_ms).c_str(),
              figure(on_two.offset_ms).c_str());
  return 0;
}
