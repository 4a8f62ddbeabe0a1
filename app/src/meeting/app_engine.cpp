/*
 * Connects the meeting service to the bridge and the recorder of the running application. Most
 * methods forward to the native recorder calls with the stored handle. attach, position and
 * recording instead work on the recorder's shared state and hold inner_mu for as long as they
 * touch it. Failures come back as values: error words, nullopt or an empty list.
 */
#include "app/meeting/app_engine.hpp"

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "recorder_core/check.hpp"
#include "tamo_recorder/native.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

namespace tamo_app_lib {

namespace native = tamo_recorder::native;

std::expected<tamo_api::Answer, tamo_api::BridgeError> AppApi::request(std::string_view method, std::string_view path,
                                                                       const std::optional<base::json>& body,
                                                                       std::chrono::milliseconds timeout) {
  return tamo_api::request(app_, method, path, body, timeout);
}

// Ties a local recording to a meeting and stores its upload token. "invalid" means that the
// arguments or the recording do not fit, "storage" that the recorder, its root folder or the token
// file is not available. The arguments are checked before the lock is taken and before anything
// changes.
std::expected<void, std::string> AppEngine::attach(std::string_view recording, std::string_view meeting_id,
                                                   std::string_view worker_url, std::string_view token) {
  const auto mid = recorder_core::check::meeting_id(meeting_id);
  if (!mid) return std::unexpected("invalid");
  // Compared as an exact string: even a trailing slash that the configured address lacks is
  // refused.
  if (worker_url != base::endpoints().recording_base_url) return std::unexpected("invalid");
  const auto expiry = recorder_core::check::token_expiry_ms(token, *mid);
  if (!expiry) return std::unexpected("invalid");

  auto rec = tamo_recorder::rec(app_);
  if (!rec) return std::unexpected("storage");
  // Held to the end, across the file write, so other holders of inner_mu do not see the manifest
  // halfway through the change.
  std::lock_guard lk(rec->inner_mu);
  auto& inner = rec->inner;
  if (!inner.root) return std::unexpected("storage");
  auto it = inner.manifests.find(std::string(recording));
  if (it == inner.manifests.end() || !it->second.local) return std::unexpected("invalid");
  auto& m = it->second;
  // Attaching again to the same meeting is allowed and replaces the token; a recording already
  // tied to another meeting is refused.
  if (m.remote_id && !m.remote_id->empty() && *m.remote_id != *mid) return std::unexpected("invalid");
  const auto dir = tamo_recorder::recording_dir(*inner.root, recording);
  if (!dir) return std::unexpected("invalid");
  base::WriteOptions opts;
  // Readable and writable by the owner only, since the file holds the upload token.
  opts.mode = 0600;
  // Written before the manifest is touched: if this fails, the old meeting id and expiry stay as
  // they were.
  if (!base::write_atomic(*dir / "upload-token", token, opts)) return std::unexpected("storage");
  m.remote_id = *mid;
  m.token_expires_ms = *expiry;
  (void)tamo_recorder::save(*inner.root, m);
  // The new token clears an earlier refusal. The index operator creates the upload entry if there
  // is none yet.
  inner.uploads[std::string(recording)].token_refused = false;
  inner.dirty = true;
  return {};
}

// Gives nullopt when there is no status, when it is not an object, or when "state" is missing or
// not a string.
std::optional<std::string> AppEngine::state(std::string_view recording) {
  const auto entry = native::status(app_, recording);
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto it = entry->find("state");
  if (it == entry->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<void, std::string> AppEngine::remove(std::string_view recording) {
  return native::remove(app_, recording);
}
std::expected<base::json, std::string> AppEngine::start(const native::Start& start) {
  return native::start(app_, start);
}
std::expected<void, std::string> AppEngine::pause(std::string_view recording) { return native::pause(app_, recording); }
std::expected<void, std::string> AppEngine::resume(std::string_view recording) {
  return native::resume(app_, recording);
}
std::expected<void, std::string> AppEngine::continue_recording(std::string_view recording) {
  return native::continue_recording(app_, recording);
}
std::expected<void, std::string> AppEngine::stop(std::string_view recording) { return native::stop(app_, recording); }
std::expected<double, std::string> AppEngine::mark(std::string_view recording) { return native::mark(app_, recording); }

std::optional<double> AppEngine::position(std::string_view recording) {
  auto rec = tamo_recorder::rec(app_);
  if (!rec) return std::nullopt;
  std::lock_guard lk(rec->inner_mu);
  const auto& inner = rec->inner;
  const auto it = inner.manifests.find(std::string(recording));
  if (it == inner.manifests.end()) return std::nullopt;
  double seconds = it->second.seconds();
  // Only the recording that is live now gets the running seconds on top: 61.5 in the manifest and
  // 2.25 live make 63.75 before rounding. Any other recording reports the manifest's length alone.
  if (inner.live_id && *inner.live_id == recording) seconds += inner.live_seconds;
  return base::round1(seconds);
}

std::optional<base::json> AppEngine::status(std::string_view recording) { return native::status(app_, recording); }

base::json AppEngine::inputs() {
  auto r = native::list_inputs(app_);
  // On failure the caller still gets an object with "inputs" and "lastId", just with an empty list
  // and null.
  if (!r) return base::json{{"inputs", base::json::array()}, {"lastId", nullptr}};
  return std::move(*r);
}

base::json AppEngine::route() { return native::output_route(); }
std::vector<std::string> AppEngine::mic_users() { return native::mic_users(); }

std::optional<recorder_core::manifest::Manifest> AppEngine::recording(std::string_view recording) {
  auto rec = tamo_recorder::rec(app_);
  if (!rec) return std::nullopt;
  std::lock_guard lk(rec->inner_mu);
  const auto it = rec->inner.manifests.find(std::string(recording));
  if (it == rec->inner.manifests.end() || !it->second.local) return std::nullopt;
  // Returned as a copy made under the lock, so the caller can read it after inner_mu is released;
  // later changes to the manifest do not show in it.
  return it->second;
}

}  // namespace tamo_app_lib
