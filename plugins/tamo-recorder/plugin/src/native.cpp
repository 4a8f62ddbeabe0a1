// The native interface's operations: the page's routines with typed arguments and
// error words, the status read and the engine's inspection forwarders.
#include "engine/mac_audio.hpp"
#include "recorder_core/check.hpp"
#include "tamo_recorder/native.hpp"
#include "tamo_recorder/recorder.hpp"

namespace tamo_recorder::native {

namespace source = recorder_core::source;

namespace {

std::expected<void, Word> nothing(Outcome o) {
  if (!o) return std::unexpected(std::move(o.error()));
  return {};
}

}  // namespace

std::expected<base::json, Word> start(const shell::AppHandle& app, const Start& s) {
  auto id = recorder_core::check::meeting_id(s.meeting_id);
  if (!id) return std::unexpected("invalid");
  StartRequest req;
  req.meeting_id = *id;
  req.quality = s.quality;
  req.wifi_only = s.wifi_only;
  // Only a room source leaves system audio out; otherwise it is captured where possible.
  req.system_audio = !(s.source && s.source->kind == source::Kind::Room) && system_audio_supported();
  req.tracks = s.tracks;
  req.input_id = s.input_id;
  req.source = s.source;
  return start_impl(app, req);
}

std::expected<void, Word> pause(const shell::AppHandle& app, std::string_view id) {
  return nothing(pause_resume(app, std::string(id), false));
}

std::expected<void, Word> resume(const shell::AppHandle& app, std::string_view id) {
  return nothing(pause_resume(app, std::string(id), true));
}

std::expected<double, Word> mark(const shell::AppHandle& app, std::string_view id) {
  auto r = tamo_recorder::mark(app, std::string(id));
  if (!r) return std::unexpected(std::move(r.error()));
  auto it = r->find("seconds");
  if (it == r->end() || !it->is_number()) return std::unexpected("unavailable");
  return it->get<double>();
}

std::expected<void, Word> continue_recording(const shell::AppHandle& app, std::string_view id) {
  return nothing(tamo_recorder::continue_recording(app, std::string(id)));
}

std::expected<void, Word> stop(const shell::AppHandle& app, std::string_view id) {
  return nothing(tamo_recorder::stop(app, std::string(id)));
}

std::expected<void, Word> remove(const shell::AppHandle& app, std::string_view id) {
  auto r = rec(app);
  if (!r) return std::unexpected("unavailable");
  {
    // Exactly this key, and a recording of the meeting service's own: a recording the
    // page started may still have audio the service has not received.
    std::lock_guard lock(r->inner_mu);
    auto it = r->inner.manifests.find(std::string(id));
    if (it == r->inner.manifests.end() || !it->second.local) return std::unexpected("invalid");
  }
  return nothing(discard(app, std::string(id)));
}

std::expected<base::json, Word> list_inputs(const shell::AppHandle& app) { return tamo_recorder::list_inputs(app); }

std::optional<base::json> status(const shell::AppHandle& app, std::string_view id) {
  auto r = rec(app);
  if (!r) return std::nullopt;
  std::lock_guard lock(r->inner_mu);
  auto it = r->inner.manifests.find(std::string(id));
  if (it == r->inner.manifests.end() || !it->second.local) return std::nullopt;
  return entry(r->inner, it->second);
}

base::json output_route() { return mac_audio::output_route(); }

std::vector<std::string> mic_users() { return mac_audio::mic_users(); }

bool exclude_from_backup(const std::filesystem::path& path) { return tamo_recorder::exclude_from_backup(path); }

}  // namespace tamo_recorder::native
