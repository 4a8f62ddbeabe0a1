/*
 * Drives PulseAudio for tests through shell commands: it starts a private daemon in a temporary
 * directory or attaches to the one named by PULSE_SERVER, and plays and records with pacat and
 * parec. Short commands go through run() and return their output; the long-lived clients go
 * through detached(), whose pid a Player then owns. Processes are known here only by pid and are
 * not children, so stopping one means signalling it and polling alive(). A private server's
 * directory holds its socket and log and goes away with the PulseServer object.
 */
#include "support/pulse_server.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

namespace support {
namespace {

// A shell word in single quotes.
std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Inside single quotes only the quote itself is special, so it closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command line; its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // WEXITSTATUS has a meaning only after a normal exit; a command line ended by a signal gives -1.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Running, and not a zombie waiting for a parent that does not reap it.
bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The state letter follows the command name, which stands in parentheses and may hold
  // parentheses itself, so the last one counts: in "42 (a) b) Z 1" it is followed by a space and
  // Z. A stat line that cannot be read counts as alive.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Asks with SIGTERM, polls for about two seconds (100 times 20 ms), then forces with SIGKILL. The
// guard matters because kill() takes zero and negative pids as process groups, the caller's own
// among them.
void stop_pid(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (alive(pid)) ::kill(pid, SIGKILL);
}

// Starts a command in the background from a shell that exits at once, so the command is
// no child of ours; its pid.
std::expected<pid_t, std::string> detached(const std::string& cmd) {
  // The parentheses make one subshell the background job and $! its pid; callers begin cmd with
  // exec so that the program takes over that pid and gets the signals. The redirections keep the
  // program off the pipe, or run() would read until it ended. The status is that of echo and tells
  // nothing about how the program fares.
  auto [out, rc] = run("(" + cmd + ") </dev/null >/dev/null 2>&1 & echo $!");
  if (rc != 0) return std::unexpected("could not start: " + cmd);
  pid_t pid = pid_t(std::atoi(out.c_str()));
  if (pid <= 0) return std::unexpected("no pid for: " + cmd);
  return pid;
}

bool have(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1").second == 0; }

}  // namespace

Player::~Player() { stop(); }

// Can be called again, as the destructor does after an explicit stop: pid_ is then -1 and file_
// empty, so nothing happens. The process is stopped before its file is removed.
void Player::stop() {
  stop_pid(pid_);
  pid_ = -1;
  if (!file_.empty()) ::unlink(file_.c_str());
  file_.clear();
}

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::start() {
  if (!have("pulseaudio")) return std::unexpected("no pulseaudio installed");
  char tmpl[] = "/tmp/tamo-pulse-XXXXXX";
  if (!::mkdtemp(tmpl)) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  std::unique_ptr<PulseServer> s(new PulseServer());
  s->dir_ = tmpl;
  // Set before launch(), so that a failed start, which drops s, still has the destructor remove
  // the directory.
  s->own_ = true;
  s->address_ = "unix:" + s->dir_ + "/native";
  if (auto r = s->launch(); !r) return std::unexpected(r.error());
  return s;
}

std::expected<void, std::string> PulseServer::launch() {
  const std::string script = std::string(TAMO_SOURCE_DIR) + "/scripts/services.sh";
  // Quoted twice: the script path and the directory are words for bash, and the whole line is one
  // word for the shell that popen runs. The pid has to be the first thing printed, since atoi
  // reads from the start of the output.
  auto [out, rc] = run("bash -c " + shell_word(". " + shell_word(script) + "; pids=(); start_pulse_server " +
                                               shell_word(dir_) + "; echo ${pids[0]}"));
  pid_ = pid_t(std::atoi(out.c_str()));
  if (rc != 0 || pid_ <= 0) return std::unexpected("start_pulse_server failed");
  // Ready once it answers.
  for (int i = 0; i < 100; ++i) {
    if (pactl({"info"})) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected("the private sound server did not answer; see " + dir_ + "/pulse.log");
}

// Starts a new daemon in the same directory, so address_ stays valid. The old one must be gone
// already, for example through kill_now(): only its leftover socket file is removed here.
std::expected<void, std::string> PulseServer::restart() {
  if (!own_) return std::unexpected("not a private server");
  ::unlink((dir_ + "/native").c_str());
  return launch();
}

std::expected<std::unique_ptr<PulseServer>, std::string> PulseServer::shared() {
  const char* addr = std::getenv("PULSE_SERVER");
  if (!addr || !*addr) return std::unexpected("no sound server (PULSE_SERVER is not set)");
  std::unique_ptr<PulseServer> s(new PulseServer());
  s->address_ = addr;
  if (!s->pactl({"info"})) return std::unexpected(std::string("the sound server at ") + addr + " does not answer");
  return s;
}

PulseServer::~PulseServer() {
  if (!own_) return;
  stop_pid(pid_);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Ends the daemon without a chance to clean up and waits up to about a second for it to go. pid_
// and the directory stay as they are, so restart() can follow.
void PulseServer::kill_now() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  for (int i = 0; i < 100 && alive(pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::expected<std::string, std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  std::string cmd = "pactl --server=" + shell_word(address_);
  for (auto& a : args) cmd += " " + shell_word(a);
  // Standard error is folded into the output, so a failure returns pactl's own message.
  auto [out, rc] = run(cmd + " 2>&1");
  if (rc != 0) return std::unexpected(out);
  return out;
}

std::expected<void, std::string> PulseServer::unload_module(const std::string& name) const {
  auto modules = pactl({"list", "short", "modules"});
  if (!modules) return std::unexpected(modules.error());
  // Lines of "index<TAB>name<TAB>arguments...".
  std::string index;
  std::istringstream lines(*modules);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // The tab is part of the comparison, or module-null would also match module-null-sink. With
    // several matches the last line wins, and one call unloads one module.
    if (line.compare(tab + 1, name.size() + 1, name + "\t") == 0) index = line.substr(0, tab);
  }
  if (index.empty()) return std::unexpected("no module " + name + " is loaded");
  if (auto r = pactl({"unload-module", index}); !r) return std::unexpected(r.error());
  return {};
}

std::expected<std::unique_ptr<Player>, std::string> PulseServer::play(const std::string& binary, double hz,
                                                                     double seconds, double amplitude,
                                                                     const std::string& sink) const {
  const int rate = 48000;
  // Mono at the rate that play_raw() gives to pacat: 0.5 seconds make 24000 samples.
  std::vector<float> tone(size_t(seconds * rate));
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return play_samples(binary, tone, sink);
}

std::expected<std::unique_ptr<Player>, std::string> PulseServer::play_samples(const std::string& binary,
                                                                             const std::vector<float>& samples,
                                                                             const std::string& sink) const {
  // Together with the pid this keeps file names apart, between calls and between test processes
  // running at once.
  static int serial = 0;
  char name[96];
  std::snprintf(name, sizeof name, "/tmp/tamo-tone-%d-%d.raw", int(::getpid()), ++serial);
  {
    // The inner scope closes, and so flushes, the file before pacat opens it.
    std::ofstream f(name, std::ios::binary);
    std::vector<int16_t> pcm(samples.size());
    // Clamped first, since int16_t holds no more: 1.0 and above become 32767, 0.5 becomes 16384,
    // and -1.0 and below become -32767.
    for (size_t i = 0; i < samples.size(); ++i)
      pcm[i] = int16_t(std::lround(32767.0 * std::clamp(double(samples[i]), -1.0, 1.0)));
    f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * sizeof(int16_t)));
  }
  return play_raw(binary, name, sink, 30, true);
}

std::expected<std::unique_ptr<Player>, std::string> PulseServer::play_raw(const std::string& binary,
                                                                         const std::string& path,
                                                                         const std::string& sink, int latency_ms,
                                                                         bool owns_file) const {
  // The stream announces itself as `binary` instead of pacat, so this one tool can pose as any
  // program.
  std::string cmd = "exec pacat --server=" + shell_word(address_) +
                    " --latency-msec=" + std::to_string(latency_ms) +
                    " --raw --format=s16le --rate=48000 --channels=1" +
                    " --property=application.process.binary=" + shell_word(binary) +
                    " --property=application.name=" + shell_word(binary);
  if (!sink.empty()) cmd += " --device=" + shell_word(sink);
  cmd += " " + shell_word(path);
  auto pid = detached(cmd);
  if (!pid) return std::unexpected(pid.error());
  // An empty name tells Player::stop() that there is no file to unlink, so a caller's own file
  // survives.
  return std::make_unique<Player>(*pid, owns_file ? path : std::string());
}

std::expected<std::unique_ptr<Player>, std::string> PulseServer::record(const std::string& binary,
                                                                       const std::string& source) const {
  // No output file is named, so the samples go to standard output, which detached() sends to
  // /dev/null; the effect is just a recording stream on the source.
  std::string cmd = "exec parec --server=" + shell_word(address_) + " --device=" + shell_word(source) +
                    " --latency-msec=30 --property=application.process.binary=" + shell_word(binary) +
                    " --property=application.name=" + shell_word(binary);
  auto pid = detached(cmd);
  if (!pid) return std::unexpected(pid.error());
  return std::make_unique<Player>(*pid);
}

std::expected<std::unique_ptr<Player>, std::string> PulseServer::record_to(const std::string& binary,
                                                                          const std::string& source,
                                                                          const std::string& path) const {
  // The file gets headerless 32-bit floats, 192000 bytes for each second. The Player is given no
  // file name, so the file is the caller's to remove.
  std::string cmd = "exec parec --server=" + shell_word(address_) + " --device=" + shell_word(source) +
                    " --raw --format=float32le --rate=48000 --channels=1 --latency-msec=50" +
                    " --property=application.process.binary=" + shell_word(binary) +
                    " --property=application.name=" + shell_word(binary) + " " + shell_word(path);
  auto pid = detached(cmd);
  if (!pid) return std::unexpected(pid.error());
  return std::make_unique<Player>(*pid);
}

}  // namespace support
