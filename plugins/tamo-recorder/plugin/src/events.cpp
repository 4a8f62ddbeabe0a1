// The handler of the capture engine's events (and of the network monitor's), and the
// restart of a capture after a rebuild.
#include <algorithm>
#include <thread>

#include "base/fs.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "recorder_core/adts.hpp"
#include "recorder_core/check.hpp"
#include "shell/runtime.hpp"
#include "tamo_recorder/native.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/tamo_recorder.hpp"
#include "tamo_recorder/uploader.hpp"

namespace tamo_recorder {

namespace fs = std::filesystem;
namespace source = recorder_core::source;
using manifest::ManifestEvent;
using manifest::State;

namespace {

// Engine events arrive as loosely typed JSON and are turned into changes of the recorder's state
// under inner_mu. Monitor and upload events branch off before that lock is taken; the others
// update levels, notices, network flags or the manifest of the recording they name. A rebuild is
// the long case: the manifest is interrupted and continued at once, then a separate thread tries
// to start the engine again and gives up after a fixed number of tries. Events without a type, or
// without the id or numbers they need, change no manifest.
std::optional<std::string> id_of(const base::json& ev) {
  auto it = ev.find("meetingId");
  if (it == ev.end() || !it->is_string()) return std::nullopt;
  return recorder_core::check::meeting_id(it->get_ref<const std::string&>());
}

std::optional<std::uint32_t> u32_of(const base::json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end() || !it->is_number_integer()) return std::nullopt;
  // A negative number is refused before the unsigned read below, which would turn it into a huge
  // value.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

double number_of(const base::json& ev, const char* key) {
  auto it = ev.find(key);
  return it != ev.end() && it->is_number() ? it->get<double>() : 0.0;
}

// A missing or mistyped flag counts as true, so a network event without "wifi" is taken as being
// on Wi-Fi.
bool flag_of(const base::json& ev, const char* key) {
  auto it = ev.find(key);
  return it != ev.end() && it->is_boolean() ? it->get<bool>() : true;
}

std::optional<std::string> string_of(const base::json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void save_quietly(const fs::path& root, const Manifest& m) { (void)save(root, m); }

// Runs with inner_mu held. The event only says which chunk is finished; its size and length are
// taken from the file itself, and an unreadable file changes nothing.
void on_chunk(Inner& in, const fs::path& root, const std::string& id, std::uint32_t segment, std::uint32_t index) {
  const auto dir = recording_dir(root, id);
  if (!dir) return;
  const auto bytes = base::read_file(*dir / manifest::chunk_file_name(segment, index));
  if (!bytes) return;
  const auto scan = recorder_core::adts::scan(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // The live seconds cover audio not yet in a chunk. Kept past this point, they would be counted
  // twice when mark adds them to the manifest's seconds.
  in.live_seconds = 0;
  if (auto it = in.manifests.find(id); it != in.manifests.end()) {
    Manifest& m = it->second;
    if (scan.rate != 0 && scan.rate == source::sample_rate(m.quality) &&
        scan.channels == source::channels(m.tracks)) {
      // An AAC frame carries 1024 samples, so 469 frames at 48000 Hz make 469 * 1024 / 48000,
      // about 10.005 seconds.
      const double seconds = double(scan.frames) * 1024.0 / double(scan.rate);
      if (m.add_chunk(segment, index, bytes->size(), now_ms(), seconds)) save_quietly(root, m);
    }
  }
  in.dirty = true;
}

// The caller holds inner_mu, while the restart sleeps and then takes the gate before inner_mu.
// Doing that on this thread would reverse the lock order used elsewhere, hence a thread of its
// own. Exceptions must not leave it, as that would end the process.
void start_restart(const shell::AppHandle& app, const std::string& id) {
  try {
    std::thread([app, id] {
      shell::set_thread_name("tamo-rec-retry");
      try {
        restart_after_rebuild(app, id);
      } catch (...) {
        std::fputs("[tamo] recorder restart: failed unexpectedly\n", stderr);
      }
    }).detach();
  } catch (...) {
    std::fputs("[tamo] recorder restart: no thread\n", stderr);
  }
}

}  // namespace

void on_engine_event(const shell::AppHandle& app, const base::json& event) {
  if (!event.is_object()) return;
  const auto type = string_of(event, "type");
  if (!type) return;
  // Monitor events are passed to the page without looking up the recorder, so they work with no
  // recording or folder.
  if (*type == "monitor") {
    base::json payload = event;
    payload.erase("type");
    (void)app.emit("tamo-recorder://monitor", payload);
    return;
  }
  auto r = rec(app);
  if (!r) return;
  if (*type == "upload") {
    uploader::on_upload_event(uploader_app(r), event);
    return;
  }
  // Filled under the lock but delivered after its release, so a listener that calls back into a
  // routine taking inner_mu does not block on this thread.
  std::optional<base::json> level_event;
  {
    std::lock_guard lock(r->inner_mu);
    Inner& in = r->inner;
    if (!in.root) return;
    const fs::path root = *in.root;
    const auto id = id_of(event);
    if (*type == "net") {
      in.online = flag_of(event, "online");
      in.wifi = flag_of(event, "wifi");
    } else if (*type == "note") {
      in.notice_kind = string_of(event, "note").value_or("");
      in.source_mode = string_of(event, "sourceMode");
      auto route = event.find("route");
      // Cleared first: a note without a route means that the old one no longer holds.
      in.route.reset();
      if (route != event.end() && route->is_object()) in.route = *route;
      in.notice_at = now_ms();
      in.dirty = true;
    } else if (*type == "level") {
      in.level = number_of(event, "level");
      in.live_seconds = number_of(event, "liveSeconds");
      in.level_system = number_of(event, "levelSystem");
      const auto word = string_of(event, "systemAudio");
      in.system_audio_state.reset();
      // Words other than these two leave the state unset instead of reaching the page.
      if (word == "active" || word == "silent") in.system_audio_state = word;
      in.dirty = true;
      level_event = native::level_event(in);
    } else if (*type == "chunk") {
      const auto segment = u32_of(event, "segment");
      const auto index = u32_of(event, "index");
      if (id && segment && index) on_chunk(in, root, *id, *segment, *index);
    } else if (*type == "rebuild") {
      if (!id) return;
      const std::uint64_t now = now_ms();
      bool restarted = false;
      if (auto it = in.manifests.find(*id); it != in.manifests.end()) {
        Manifest& m = it->second;
        // Adoption looks only at the last section, so chunks on disk whose event has not been
        // handled are taken in before the manifest moves on.
        adopt(root, m);
        // Both steps have to be accepted: the restart thread goes on only while the manifest is in
        // the Recording state.
        if (m.apply(ManifestEvent::Interrupt, now) && m.apply(ManifestEvent::Continue, now)) {
          save_quietly(root, m);
          restarted = true;
        }
      }
      in.level_system = 0;
      in.live_seconds = 0;
      in.level = 0;
      in.notice_kind = "device_changed";
      in.notice_at = now;
      in.dirty = true;
      if (restarted) {
        start_restart(app, *id);
      } else if (in.live_id == *id) {
        in.live_id.reset();
      }
    } else if (*type == "storage" || *type == "interrupted") {
      if (!id) return;
      if (auto it = in.manifests.find(*id); it != in.manifests.end()) {
        Manifest& m = it->second;
        adopt(root, m);
        // Both events end the capture and differ only in the manifest event applied; the cleanup
        // below is the same.
        const auto ev = *type == "storage" ? ManifestEvent::StorageFailed : ManifestEvent::Interrupt;
        if (m.apply(ev, now_ms())) save_quietly(root, m);
      }
      if (in.live_id == *id) in.live_id.reset();
      in.level = 0;
      in.live_seconds = 0;
      in.level_system = 0;
      in.system_audio_state.reset();
      in.dirty = true;
    }
  }
  if (level_event) native::notify(*level_event);
}

void restart_after_rebuild(const shell::AppHandle& app, const std::string& meeting_id) {
  auto r = rec(app);
  if (!r) return;
  Recorder& rc = *r;
  int tries = 0;
  for (;;) {
    // The first try comes after 300 ms and later ones after 1500 ms, so five failed tries have
    // waited 300 + 4 * 1500 = 6300 ms in all.
    macos::clock().sleep_for(std::chrono::milliseconds(tries == 0 ? 300 : 1500));
    {
      // Held for one try and released during the sleep, so that a stop or discard can get in
      // between tries; the state is then checked afresh.
      std::lock_guard gate(rc.gate);
      base::json args;
      {
        std::lock_guard lock(rc.inner_mu);
        Inner& in = rc.inner;
        if (!in.root || in.manifests.empty()) return;
        ++tries;
        auto it = in.manifests.find(meeting_id);
        // A stop, discard or interruption in the meantime ends the restart quietly.
        if (it == in.manifests.end() || it->second.state != State::Recording || in.live_id != meeting_id) return;
        // Built anew for each try, because chunks added meanwhile move the start index.
        args = engine_start_args(*recording_dir(*in.root, meeting_id), it->second);
      }
      // This thread may block, so the engine is called directly. inner_mu is already released,
      // since the engine's events need it.
      if (auto started = macos::engine("start", args)) {
        started_input(rc, *started);
        return;
      }
    }
    if (tries >= 5) break;
  }
  std::lock_guard lock(rc.inner_mu);
  Inner& in = rc.inner;
  if (!in.root) return;
  if (auto it = in.manifests.find(meeting_id); it != in.manifests.end() && it->second.state == State::Recording) {
    // Interrupted is the one state continue_recording accepts, so the user can take the recording
    // up again later.
    if (it->second.apply(ManifestEvent::Interrupt, now_ms())) save_quietly(*in.root, it->second);
  }
  if (in.live_id == meeting_id) in.live_id.reset();
  in.notice_kind = "device_lost";
  in.notice_at = now_ms();
  in.dirty = true;
}

}  // namespace tamo_recorder
