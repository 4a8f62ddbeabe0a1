// Cost of a real capture on the PulseAudio backend against parec piped to ffmpeg.
//
//   capture [seconds per case]        (default 20)
//
// Starts a private headless sound server of its own (scripts/services.sh's), with "zoom"
// playing 1 kHz and another application 3 kHz, and records stereo "high" (48 kHz, AAC-LC
// at the quality's bit rate, ADTS chunk files in a temporary folder) for each case:
//   mic + app            the microphone and zoom's sound (per-application tap)
//   mic + whole system   the microphone and the default sink's monitor
// Beside each, at the same time, the anchor records the same streams:
//   parec (microphone) and parec (zoom's stream through --monitor-stream, or the sink's
//   monitor) into ffmpeg -c:a aac -b:a <same> -f adts /dev/null, as left and right.
// Ours is this process's CPU time (every thread: the sound backend's, the engine's
// encode and watchdog threads); the anchor's is the user + system time of parec, parec
// and ffmpeg (read from /proc just before they are stopped). Both are printed per minute
// of recording, with their ratio.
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
#include <vector>
#include <sstream>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "audio/pulse.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "recorder_core/source.hpp"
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
      << sys << "' -filter_complex '[1]pan=mono|c0=0.5*c0+0.5*c1[s];[0][s]amerge=inputs=2' -c:a aac -b:a "
      << bit_rate << " -f adts -y /dev/null & wait";
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", cmd.str().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// User + system time of every process of the anchor's group, read before it ends.
double group_cpu_s(pid_t group) {
  const double tick = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> v;
    while (rest >> field) v.push_back(field);
    // after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (v.size() < 13 || std::atoi(v[2].c_str()) != group) continue;
    total += (std::atof(v[11].c_str()) + std::atof(v[12].c_str())) / tick;
  }
  return total;
}

double stop_anchor(pid_t pid) {
  const double cpu = group_cpu_s(pid);
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return cpu;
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

// CPU seconds of this process's threads, by name (threads that ended count under "ended").
std::vector<std::pair<std::string, double>> threads_cpu() {
  const double tick = double(sysconf(_SC_CLK_TCK));
  std::vector<std::pair<std::string, double>> out;
  double live = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> v;
    for (std::string x; rest >> x;) v.push_back(x);
    if (v.size() < 13) continue;
    const double cpu = (std::atof(v[11].c_str()) + std::atof(v[12].c_str())) / tick;
    live += cpu;
    const std::string name = line.substr(open + 1, close - open - 1);
    auto it = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.first == name; });
    if (it == out.end())
      out.emplace_back(name, cpu);
    else
      it->second += cpu;
  }
  out.emplace_back("ended", std::max(0.0, cpu_s(RUSAGE_SELF) - live));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  av_log_set_level(AV_LOG_QUIET);
  auto server = support::PulseServer::start();
  if (!server) {
    std::fprintf(stderr, "capture: %s\n", server.error().c_str());
    return 1;
  }
  auto& pa = **server;
  auto zoom = pa.play("zoom", 1000, seconds * 3 + 30);
  auto other = pa.play("firefox", 3000, seconds * 3 + 30);
  if (!zoom || !other) {
    std::fprintf(stderr, "capture: no players\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string zoom_input = sink_input_of(pa, (*zoom)->pid());

  macos::Platform p;
  p.audio = platform::audio::make_pulse_audio({pa.address()});
  macos::install_platform(std::move(p));
  recorder_core::macos::set_emitter([](const base::json&) {});

  const uint32_t bit_rate = recorder_core::source::bit_rate(recorder_core::Quality::High, recorder_core::Tracks::Stereo);
  const fs::path dir = fs::temp_directory_path() / ("tamo-bench-capture-" + std::to_string(getpid()));

  struct Case {
    const char* name;
    base::json source;
    std::string anchor_sys;
  };
  const Case cases[] = {
      {"mic + app", {{"kind", "apps"}, {"bundleIds", {"us.zoom.xos"}}}, "--monitor-stream=" + zoom_input},
      {"mic + whole system", {{"kind", "all"}}, "--device=tamo_speakers.monitor"},
  };
  std::printf("capture, stereo high (%u bit/s), %d s per case; CPU seconds per minute of recording\n", bit_rate,
              seconds);
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir / "ours");
    const base::json args{{"meetingId", "00000000-0000-4000-8000-000000000001"},
                          {"dir", (dir / "ours").string()},
                          {"sampleRate", 48000},
                          {"bitRate", bit_rate},
                          {"framesPerChunk", 469},
                          {"segment", 0},
                          {"startIndex", 0},
                          {"channels", 2},
                          {"systemAudio", true},
                          {"systemAudioOptional", false},
                          {"elapsedSeconds", 0},
                          {"source", c.source}};
    const double ours0 = cpu_s(RUSAGE_SELF);
    auto started = macos::engine("start", args);
    if (!started) {
      std::fprintf(stderr, "capture: %s: the engine did not start: %s\n", c.name, std::string(started.error()).c_str());
      return 1;
    }
    const pid_t anchor = start_anchor(pa.address(), "--device=tamo_mic", c.anchor_sys, bit_rate, dir);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    macos::engine("stop", {});
    const double ours = cpu_s(RUSAGE_SELF) - ours0;
    const double theirs = stop_anchor(anchor);
    const double per_min = 60.0 / seconds;
    std::printf("%-20s ours %7.3f   parec+ffmpeg %7.3f   ratio %.2f (target <= 1.2)\n", c.name, ours * per_min,
                theirs * per_min, theirs > 0 ? ours / theirs : 0.0);
    // Where our time went (the whole run so far, by thread name).
    std::printf("  by thread:");
    for (auto& [name, cpu] : threads_cpu())
      if (cpu >= 0.01) std::printf(" %s %.2f", name.c_str(), cpu);
    std::printf(" (CPU-s since the start)\n");
  }
  fs::remove_all(dir);
  return 0;
}
