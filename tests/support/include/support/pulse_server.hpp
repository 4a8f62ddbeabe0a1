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
  // Records from `source` with parec named as `binary` (to stand for an application
  // using the microphone).
  std::expected<std::unique_ptr<Player>, std::string> record(const std::string& binary,
                                                            const std::string& source) const;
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
