// Cost of a real capture on the PulseAudio backend against parec piped to ffmpeg, in
// steady state.
//
//   capture [window seconds]        (default 60)
//
// Starts a private headless sound server of its own (scripts/services.sh's), with "zoom"
// playing 1 kHz and another application 3 kHz, and records the way the shipped program
// does (the backend on libpulse's default server, here PULSE_SERVER set to the private
// one; the engine's "prepare" and "start" with the recorder plugin's arguments for stereo
// "high": 48 kHz, AAC-LC at the quality's bit rate, ADTS chunk files in a temporary
// folder) for each case:
//   mic + app            the microphone and zoom's sound (per-application tap)
//   mic + whole system   the microphone and the default sink's monitor
// Beside each, at the same time, the anchor records the same streams:
//   parec (microphone) and parec (zoom's stream through --monitor-stream, or the sink's
//   monitor) into ffmpeg -c:a aac -aac_coder fast -b:a <same> -f adts /dev/null, as left
//   and right (the quantiser search the recording's encoder uses).
// Both sides run for a settling time first (the anchor's ffmpeg spends about 90 ms
// starting, the engine its first chunk's set-up); the window opens after it and lasts
// the given seconds. Ours is this process's CPU time in the window (every thread: the
// sound backend's, the engine's encode and watchdog threads); the anchor's is the user +
// system time of parec, parec and ffmpeg in the window. Both are printed per minute of
// recording, thread by thread, with their ratio.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/pulse.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "recorder_core/macos.hpp"
#include "recorder_core/source.hpp"
#include "recording_args.hpp"
#include "support/pulse_server.hpp"

namespace fs = std::filesystem;

namespace {

double cpu_s(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) * 1e-6 + double(ru.ru_stime.tv_sec) +
         double(ru.ru_stime.tv_usec) * 1e-6;
}

// The anchor: a shell running the pipeline in a process group of its own.
pid_t start_anchor(const std::string& server, const std::string& mic_args, const std::string& sys_args,
                   uint32_t bit_rate, const fs::path& dir) {
  const std::string mic = (dir / "mic.fifo").string(), sys = (dir / "sys.fifo").string();
  std::ostringstream cmd;
  cmd << "mkfifo '" << mic << "' '" << sys << "'; "
      << "parec --server='" << server << "' " << mic_args
      << " --format=float32le --rate=48000 --channels=1 --raw > '" << mic << "' & "
      << "parec --server='" << server << "' " << sys_args
      << " --format=float32le --rate=48000 --channels=2 --raw > '" << sys << "' & "
      << "ffmpeg -nostdin -loglevel error -f f32le -ar 48000 -ac 1 -i '" << mic << "' -f f32le -ar 48000 -ac 2 -i '"
      << sys << "' -filter_complex '[1]pan=mono|c0=0.5*c0+0.5*c1[s];[0][s]amerge=inputs=2' -c:a aac -aac_coder fast -b:a "
      << bit_rate << " -f adts -y /dev/null & wait";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", cmd.str().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The fields of a /proc stat line after the command name; empty when unreadable.
std::vector<std::string> stat_fields(const fs::path& stat, std::string* name = nullptr) {
  std::ifstream f(stat);
  std::string line;
  if (!std::getline(f, line)) return {};
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return {};
  if (name) *name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> v;
  for (std::string x; rest >> x;) v.push_back(x);
  return v;
}

// CPU seconds so far of each thread, by thread id, with "process/thread" as its name.
struct ThreadCpu {
  std::string name;
  double cpu = 0;
};
using Snapshot = std::map<long, ThreadCpu>;

// after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
double fields_cpu(const std::vector<std::string>& v) {
  static const double tick = double(sysconf(_SC_CLK_TCK));
  return v.size() < 13 ? 0 : (std::atof(v[11].c_str()) + std::atof(v[12].c_str())) / tick;
}

void add_threads(const fs::path& proc, Snapshot& out) {
  std::string process;
  if (stat_fields(proc / "stat", &process).empty()) return;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(proc / "task", ec)) {
    std::string name;
    const auto v = stat_fields(t.path() / "stat", &name);
    if (v.empty()) continue;
    out[std::atol(t.path().filename().c_str())] = {process + "/" + name, fields_cpu(v)};
  }
}

Snapshot own_threads() {
  Snapshot s;
  add_threads("/proc/self", s);
  return s;
}

// Every thread of every process of the anchor's group.
Snapshot group_threads(pid_t group) {
  Snapshot s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const auto v = stat_fields(e.path() / "stat");
    if (v.size() >= 13 && std::atoi(v[2].c_str()) == group) add_threads(e.path(), s);
  }
  return s;
}

// CPU seconds between two snapshots, by name (threads of the same name summed); the sum.
std::pair<std::vector<std::pair<std::string, double>>, double> window(const Snapshot& before, const Snapshot& after) {
  std::map<std::string, double> by_name;
  double total = 0;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    const double d = std::max(0.0, t.cpu - (it == before.end() ? 0.0 : it->second.cpu));
    by_name[t.name] += d;
    total += d;
  }
  std::vector<std::pair<std::string, double>> v(by_name.begin(), by_name.end());
  std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return {v, total};
}

void stop_anchor(pid_t pid) {
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::string sink_input_of(const support::PulseServer& pa, pid_t pid) {
  auto out = pa.pactl({"list", "sink-inputs"});
  if (!out) return {};
  std::istringstream in(*out);
  std::string line, index;
  while (std::getline(in, line)) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos) return index;
  }
  return {};
}

void print_threads(const char* who, const std::vector<std::pair<std::string, double>>& threads, double per_min) {
  std::printf("  %s by thread:", who);
  for (const auto& [name, cpu] : threads)
    if (cpu * per_min >= 0.005) std::printf(" %s %.3f", name.c_str(), cpu * per_min);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  constexpr int kSettle = 5;  // seconds both sides run before the window opens
  av_log_set_level(AV_LOG_QUIET);
  auto server = support::PulseServer::start();
  if (!server) {
    std::fprintf(stderr, "capture: %s\n", server.error().c_str());
    return 1;
  }
  auto& pa = **server;
  const int total = (kSettle + seconds + 5) * 2 + 30;
  auto zoom = pa.play("zoom", 1000, total);
  auto other = pa.play("firefox", 3000, total);
  if (!zoom || !other) {
    std::fprintf(stderr, "capture: no players\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string zoom_input = sink_input_of(pa, (*zoom)->pid());

  // As the shipped program: libpulse's default server.
  ::setenv("PULSE_SERVER", pa.address().c_str(), 1);
  macos::Platform p;
  p.audio = platform::audio::make_pulse_audio();
  macos::install_platform(std::move(p));
  recorder_core::macos::set_emitter([](const base::json&) {});

  const uint32_t bit_rate = bench::recording_bit_rate();
  const fs::path dir = fs::temp_directory_path() / ("tamo-bench-capture-" + std::to_string(getpid()));

  struct Case {
    const char* name;
    recorder_core::source::Source source;
    std::string anchor_sys;
  };
  const Case cases[] = {
      {"mic + app", recorder_core::source::Source::apps({"us.zoom.xos"}), "--monitor-stream=" + zoom_input},
      {"mic + whole system", recorder_core::source::Source::all(), "--device=tamo_speakers.monitor"},
  };
  std::printf("capture, stereo high (%u bit/s), %d s settling then a %d s window per case%s; CPU seconds per minute\n",
              bit_rate, kSettle, seconds, seconds < 60 ? " (under 60 s: no steady-state figure)" : "");
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir / "ours");
    const auto args = bench::recording_args(dir / "ours", c.source);
    if (auto prepared = macos::engine("prepare", {{"systemAudio", true}, {"inputId", nullptr}}); !prepared) {
      std::fprintf(stderr, "capture: %s: prepare: %s\n", c.name, std::string(prepared.error()).c_str());
      return 1;
    }
    auto started = macos::engine("start", args);
    if (!started) {
      std::fprintf(stderr, "capture: %s: the engine did not start: %s\n", c.name, std::string(started.error()).c_str());
      return 1;
    }
    const pid_t anchor = start_anchor(pa.address(), "--device=tamo_mic", c.anchor_sys, bit_rate, dir);
    std::this_thread::sleep_for(std::chrono::seconds(kSettle));
    const double ours0 = cpu_s(RUSAGE_SELF);
    const Snapshot ours_before = own_threads(), theirs_before = group_threads(anchor);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Snapshot ours_after = own_threads(), theirs_after = group_threads(anchor);
    const double ours = cpu_s(RUSAGE_SELF) - ours0;
    macos::engine("stop", {});
    stop_anchor(anchor);
    auto [our_threads, ours_live] = window(ours_before, ours_after);
    auto [their_threads, theirs] = window(theirs_before, theirs_after);
    // Threads that ended inside the window are in the process's total but not in /proc.
    if (ours - ours_live >= 0.001) our_threads.emplace_back("(rest: threads that ended, tick rounding)", ours - ours_live);
    const double per_min = 60.0 / seconds;
    std::printf("%-20s ours %7.3f   parec+ffmpeg %7.3f   ratio %.3f (goal <= 1.0)\n", c.name, ours * per_min,
                theirs * per_min, theirs > 0 ? ours / theirs : 0.0);
    print_threads("ours", our_threads, per_min);
    print_threads("parec+ffmpeg", their_threads, per_min);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
