// The Linux audio backend: a PulseAudio client (the same code talks to PipeWire's pulse
// server) on a threaded mainloop, thread "tamo-pulse". It never spawns a server.
//
// What the platform's objects are here:
// - devices: sinks (one output stream) and sources other than monitors (one input stream);
//   UID = the name, name = the description; ids stay the same for a name, also across a
//   reconnection. The default sink is the default output and the system output.
// - processes: one per "application.process.id" of the server's clients; running output =
//   an uncorked playback stream, running input = an uncorked record stream on a source
//   that is not a monitor; the bundle id comes from `bundle_id_for`.
// - a per-application tap: a monitor stream per playback stream of the listed processes
//   (and of their playback streams that start later), each placed by its stream's clock
//   and summed to stereo at 48 kHz sample for sample as the server delivers it; a late
//   stream is waited for (up to 200 ms), and one whose sink drifts from the host clock is
//   resampled back to its place. Its aggregate device needs no clock (tap only).
// - the whole-system tap: the default sink's monitor. An aggregate without a clock device
//   is refused for it; with the default sink as clock it reads that sink's monitor at the
//   sink's rate. It includes this application's own output.
// - the microphone: a record stream on the chosen source, or the default at start, in
//   float32 at the source's rate and channels, pinned to it (a lost source stops the
//   engine and posts the configuration notice instead of moving to another).
//
// Getters answer from tables kept up to date by the server's change notices; listener
// blocks and configuration observers run on the thread "tamo-pulse-ev" after the table
// has changed. A lost server makes the backend watch for its socket to appear again (and
// retry every 30 s where it cannot be watched); once it is back, "service_restarted" fires.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "audio/audio.hpp"

namespace platform::audio {

namespace pulse_status {
inline constexpr Status bad_object = Status(fourcc("!obj"));   // no such object, or the wrong kind
inline constexpr Status no_server = Status(fourcc("!srv"));    // not connected to a server
inline constexpr Status needs_clock = Status(fourcc("!clk"));  // a global tap without a clock device
inline constexpr Status stream_failed = Status(fourcc("!str"));
}  // namespace pulse_status

struct PulseOptions {
  std::string server;  // empty: libpulse's default (PULSE_SERVER, the user's server)
  std::string client_name = "Tamo";
  // Called on the backend's thread at every attempt to connect (tests count them).
  std::function<void()> on_connect_attempt;
};

// Connects in the background; never null. Until the server answers, the tables are empty.
// It waits (up to 2 s) for the first complete picture of a server that is there.
std::shared_ptr<AudioSystem> make_pulse_audio(const PulseOptions& options = {});

}  // namespace platform::audio
