// The engine bridge: engine commands run on the runtime's blocking pool while the
// calling thread waits; the start arguments; what a successful start reports.
#include <future>

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "tamo_recorder/recorder.hpp"

namespace tamo_recorder {

namespace source = recorder_core::source;

// Engine commands are moved to the blocking pool while the caller waits on a promise, and failures
// come back as a single word instead of an exception. The arguments of a start come from the
// manifest alone, so a new recording, a continued one and a restart after a rebuild share the same
// numbering. When the engine accepts a start, its answer is copied into the recorder's state. That
// last step takes inner_mu itself, so its caller must not hold that lock.
Outcome engine(const shell::AppHandle& app, std::string_view cmd, base::json args) {
  if (!app.valid()) return std::unexpected("unavailable");
  auto done = std::make_shared<std::promise<Outcome>>();
  auto answer = done->get_future();
  bool spawned = false;
  try {
    // The view in cmd belongs to the caller, so the work gets its own string and does not depend
    // on the caller's buffer.
    spawned = app.runtime().spawn_blocking([done, app, cmd = std::string(cmd), args = std::move(args)] {
      try {
        auto r = macos::engine(cmd, args);
        if (r) {
          done->set_value(std::move(*r));
        } else {
          done->set_value(std::unexpected(std::string(r.error())));
        }
      } catch (...) {
        // An exception leaving the worker here would leave the promise unset and the caller
        // waiting, so it becomes a word too.
        done->set_value(std::unexpected("unavailable"));
      }
    });
  } catch (...) {
    spawned = false;
  }
  if (!spawned) return std::unexpected("unavailable");
  try {
    return answer.get();
  } catch (...) {
    // The runtime dropped the work before it ran.
    return std::unexpected("unavailable");
  }
}

void end_monitor(const shell::AppHandle& app, std::string_view reason) {
  (void)engine(app, "monitorStop", base::json{{"reason", std::string(reason)}});
}

base::json engine_start_args(const std::filesystem::path& dir, const Manifest& m) {
  // Numbering goes on in the last section: segment 2 with 5 chunks gives segment 2 and startIndex
  // 5, so the next file follows the stored ones. With no sections both are 0.
  const std::uint32_t segment = m.sections.empty() ? 0 : m.sections.back().segment;
  const std::size_t start_index = m.sections.empty() ? 0 : m.sections.back().chunks.size();
  const bool high = m.quality == source::Quality::High;
  return base::json{
      {"meetingId", m.meeting_id},
      {"dir", base::lossy_utf8(dir.native())},
      {"sampleRate", source::sample_rate(m.quality)},
      {"bitRate", source::bit_rate(m.quality, m.tracks)},
      {"framesPerChunk", high ? 469 : 156},
      {"channels", m.channels},
      {"segment", segment},
      {"startIndex", start_index},
      {"elapsedSeconds", m.seconds()},
      {"systemAudio", m.system_audio},
      {"systemAudioOptional", m.local},
      {"echoCancel", m.local},
      {"source", source::to_json(m.source)},
      {"inputId", m.input_id ? base::json(*m.input_id) : base::json(nullptr)},
  };
}

void started_input(Recorder& rec, const base::json& result) {
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!result.is_object()) return std::nullopt;
    auto it = result.find(key);
    if (it == result.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::lock_guard lock(rec.inner_mu);
  Inner& in = rec.inner;
  // These fields are overwritten even when the answer lacks them, so nothing from an earlier start
  // survives.
  in.input_name = str("inputName");
  in.input_fallback = false;
  in.route.reset();
  if (result.is_object()) {
    if (auto it = result.find("inputFallback"); it != result.end() && it->is_boolean()) in.input_fallback = it->get<bool>();
    if (auto it = result.find("route"); it != result.end() && it->is_object()) in.route = *it;
  }
  in.source_mode = str("sourceMode");
  in.dirty = true;
}

}  // namespace tamo_recorder
