// Sound-server helpers for tests: a private headless PulseAudio server (the one
// scripts/services.sh configures, on a socket of its own, for tests that load modules or
// change defaults), the shared one that scripts/test starts, pactl against either, and
// players (pacat) that name themselves as another application.
//
//   auto pa = support::PulseServer::start();      // private; or PulseServer::shared()
//   if (!pa) TAMO_NEED_SERVICE(pa.error());
//   auto zoom = (*pa)->play("zoom", 1000);         // a 1 kHz tone from "zoom"
//   (*pa)->pactl({"unload-module", "..."});
//
// Players and private servers do not descend from the test process (a backend counts
// its own descendants as its own), and each is stopped by its process id.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace support {

class Player {
 public:
  explicit Player(pid_t pid, std::string file = {}) : pid_(pid), file_(std::move(file)) {}
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_;
  std::string file_;  // removed with the player
};

class PulseServer {
 public:
  // A new private server; the error says what is missing or failed.
  static std::expected<std::unique_ptr<PulseServer>, std::string> start();
  // The server of PULSE_SERVER (scripts/test starts it); not stopped at the end.
  static std::expected<std::unique_ptr<PulseServer>, std::string> shared();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:/…/native": what a client connects to.
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // Runs pactl against the server; its standard output, or the error with its output.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;
  // Unloads the loaded module of that name (the last one where there are several):
  // "module-remap-source" takes the USB microphone away, as if it were pulled out. The
  // error says that none is loaded, or what pactl said.
  std::expected<void, std::string> unload_module(const std::string& name) const;
  // Plays a sine tone of `hz` at amplitude `amplitude` (0.5 ≈ −6 dBFS) for `seconds`
  // through pacat with --latency-msec=30, named as the binary `binary` (client and
  // stream). `sink` empty: the default sink.
  std::expected<std::unique_ptr<Player>, std::string> play(const std::string& binary, double hz,
                                                          double seconds = 60, double amplitude = 0.5,
                                                          const std::string& sink = "") const;
  // Plays `samples` (mono, 48 kHz, -1..1) once, as `play` plays its tone: for sounds of
  // a test's own making (a tone with a marker, noise).
  std::expected<std::unique_ptr<Player>, std::string> play_samples(const std::string& binary,
                                                                  const std::vector<float>& samples,
                                                                  const std::string& sink = "") const;
  // Plays 48 kHz mono s16le from `path` (a file, or a FIFO the test writes into as it
  // goes) through pacat with --latency-msec=`latency_ms`, named as `binary`; `owns_file`:
  // the file is removed with the player.
  std::expected<std::unique_ptr<Player>, std::string> play_raw(const std::string& binary, const std::string& path,
                                                              const std::string& sink = "", int latency_ms = 30,
                                                              bool owns_file = false) const;
  // Records from `source` with parec named as `binary` (to stand for an application
  // using the microphone).
  std::expected<std::unique_ptr<Player>, std::string> record(const std::string& binary,
                                                            const std::string& source) const;
  // Records `source` (a monitor such as "tamo_speakers.monitor") into `path` as 48 kHz
  // mono float32 with parec, named as `binary`: what the server itself hands a client, to
  // hold a recording against. Stop the player before reading the file.
  std::expected<std::unique_ptr<Player>, std::string> record_to(const std::string& binary, const std::string& source,
                                                               const std::string& path) const;
  // Kills the server at once (SIGKILL), for tests of a lost server.
  void kill_now();
  // Starts a private server again on the same socket after kill_now.
  std::expected<void, std::string> restart();

 private:
  PulseServer() = default;
  std::expected<void, std::string> launch();
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool own_ = false;
};

}  // namespace support
