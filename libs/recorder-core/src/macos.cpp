#include "recorder_core/macos.hpp"

#include <string>

#include "base/text.hpp"

namespace recorder_core::macos {

namespace {

// Set once, never freed: emitting threads may run until the process ends.
std::atomic<const Sink*> g_emit{nullptr};

base::json opt_text(const std::optional<std::string_view>& v) {
  return v ? base::json(std::string(*v)) : base::json(nullptr);
}

}  // namespace

base::json ok() { return base::json{{"ok", true}}; }

void set_emitter(Sink sink) {
  if (g_emit.load(std::memory_order_acquire) != nullptr || !sink) return;
  auto* fresh = new Sink(std::move(sink));
  const Sink* expected = nullptr;
  if (!g_emit.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

void emit(const base::json& event) {
  const Sink* sink = g_emit.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  try {
    (*sink)(event);
  } catch (...) {
    // The sink's failure must not end an engine thread.
  }
}

base::json level_event(std::string_view meeting_id, double level, double live_seconds,
                       const std::optional<SystemLevel>& system) {
  base::json e{{"type", "level"},
               {"level", level},
               {"liveSeconds", live_seconds},
               {"meetingId", std::string(meeting_id)}};
  if (system) {
    e["levelSystem"] = system->level;
    e["systemAudio"] = system->active ? "active" : "silent";
  }
  return e;
}

base::json chunk_event(std::string_view meeting_id, uint32_t segment, uint32_t index) {
  return {{"type", "chunk"},
          {"index", index},
          {"meetingId", std::string(meeting_id)},
          {"segment", segment}};
}

base::json storage_event(std::string_view meeting_id) {
  return {{"type", "storage"}, {"meetingId", std::string(meeting_id)}};
}

base::json note_event(std::string_view meeting_id, std::string_view note, base::json route,
                      std::string_view source_mode) {
  return {{"type", "note"},
          {"meetingId", std::string(meeting_id)},
          {"note", std::string(note)},
          {"route", std::move(route)},
          {"sourceMode", std::string(source_mode)}};
}

base::json rate_note_event(std::string_view meeting_id) {
  return {{"type", "note"}, {"meetingId", std::string(meeting_id)}, {"note", "system_audio_rate"}};
}

base::json rebuild_event(std::string_view meeting_id) {
  return {{"type", "rebuild"}, {"meetingId", std::string(meeting_id)}, {"reason", "device"}};
}

base::json interrupted_event(std::string_view meeting_id, std::string_view reason) {
  return {{"type", "interrupted"},
          {"meetingId", std::string(meeting_id)},
          {"reason", std::string(reason)}};
}

base::json monitor_level_event(bool input_fallback, const std::optional<std::string_view>& input_id,
                               const std::optional<std::string_view>& input_name, double level) {
  return {{"type", "monitor"},
          {"inputFallback", input_fallback},
          {"inputId", opt_text(input_id)},
          {"inputName", opt_text(input_name)},
          {"level", base::round2(level)}};
}

base::json monitor_ended_event(std::string_view reason) {
  return {{"type", "monitor"}, {"ended", true}, {"reason", std::string(reason)}};
}

base::json upload_event(std::string_view meeting_id, uint32_t segment, uint32_t index,
                        uint16_t status) {
  return {{"type", "upload"},
          {"index", index},
          {"meetingId", std::string(meeting_id)},
          {"segment", segment},
          {"status", status}};
}

base::json net_event(bool online, bool wifi) {
  return {{"type", "net"}, {"online", online}, {"wifi", wifi}};
}

}  // namespace recorder_core::macos
