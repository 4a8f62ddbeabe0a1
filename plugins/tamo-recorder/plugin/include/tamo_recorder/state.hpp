// The recorder plugin's managed state: one Recorder per process, holding the gate that
// serialises the lifecycle commands and the lock around every piece of recording state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/json.hpp"
#include "recorder_core/manifest.hpp"
#include "tamo_recorder/up_rt.hpp"

namespace tamo_recorder {

// The mutable recording state. Read and written only with Recorder::inner_mu held.
struct Inner {
  std::optional<std::filesystem::path> root;  // the recordings folder
  std::map<std::string, recorder_core::manifest::Manifest> manifests;  // by meeting id
  std::map<std::string, uploader::UpRt> uploads;                       // by meeting id
  std::optional<std::string> live_id;
  std::optional<std::string> activity_token;
  std::optional<std::string> input_name;
  bool input_fallback = false;
  std::optional<std::string> source_mode;
  std::optional<base::json> route;
  std::optional<std::string> notice_kind;
  std::uint64_t notice_at = 0;
  double live_seconds = 0.0;
  double level = 0.0;
  double level_system = 0.0;
  std::optional<std::string> system_audio_state;  // "active" or "silent"
  bool online = true;
  bool wifi = true;
  bool last_online = true;  // what the uploader saw at its previous pass
  bool last_wifi = true;
  bool dirty = false;       // the live state changed since the emitter last sent it
};

// A lock with one permit whose waiters are served in arrival order; the lifecycle
// commands hold it across their engine calls. Taken before inner_mu, never after.
struct Gate {
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

struct Recorder {
  Gate gate;
  // Guards `inner`. A short lock: never held across an engine call or a network call.
  std::mutex inner_mu;
  Inner inner;
};

// The manifest's compact JSON written atomically to "manifest.json" in the folder its
// meeting id names. Refused (invalid_argument) when the meeting id is not a GUID.
std::expected<void, std::error_code> save(const std::filesystem::path& root,
                                          const recorder_core::manifest::Manifest& m);

// The folder of a recording, or nothing when the meeting id is not a GUID (an id read
// from disk never becomes a path unchecked).
std::optional<std::filesystem::path> recording_dir(const std::filesystem::path& root,
                                                   std::string_view meeting_id);

}  // namespace tamo_recorder
