// The lifecycle routines shared by the page's commands and the native interface: start,
// stop, discard, pause and resume, mark, continue and the input list.
#include <mutex>
#include <system_error>

#include "base/fs.hpp"
#include "recorder_core/check.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/tamo_recorder.hpp"
#include "tamo_recorder/uploader.hpp"

namespace tamo_recorder {

namespace fs = std::filesystem;
namespace check = recorder_core::check;
namespace source = recorder_core::source;
using manifest::ManifestEvent;
using manifest::State;

namespace {

// The routines that change a capture take the recorder's gate and keep it to their end, so two of
// them cannot interleave. inner_mu is taken inside the gate, for reading or changing the shared
// state, and is released around engine calls because the engine's event handler needs it. Anything
// read before such a call is therefore looked up again after it. Stop, discard and pause change
// the manifest only after the engine has answered, while start and continue register the recording
// first and undo that if the engine refuses.
constexpr const char* kActivityToken = "activity-token";

std::expected<std::shared_ptr<Recorder>, Word> need(const shell::AppHandle& app) {
  auto r = rec(app);
  if (!r) return std::unexpected("unavailable");
  return r;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void remove_folder(const fs::path& root, const std::string& id) {
  // An id that yields no folder path removes nothing.
  if (auto dir = recording_dir(root, id)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
}

void save_quietly(const fs::path& root, const Manifest& m) { (void)save(root, m); }

bool any_state(State) { return true; }

// The recording a routine addresses, as read under the inner lock.
struct Addressed {
  std::string id;
  fs::path root;  // the recordings folder
  State state = State::Recording;
};

// With inner_mu held: the addressed recording (target's word when there is none), its
// state accepted by `allowed` ("invalid" otherwise), and the recordings folder ("storage"
// when there is none), checked in that order.
template <class Allowed>
std::expected<Addressed, Word> addressed(const Inner& in, const std::optional<std::string>& meeting_id,
                                         Allowed allowed) {
  auto t = target(in, meeting_id);
  if (!t) return std::unexpected(t.error());
  const State state = in.manifests.at(*t).state;
  if (!allowed(state)) return std::unexpected("invalid");
  auto root = root_or_storage(in);
  if (!root) return std::unexpected(root.error());
  return Addressed{std::move(*t), std::move(*root), state};
}

// What a gated routine holds while it runs: the recorder, its gate, and the recording it
// addresses with whether that one is the live recording.
struct Held {
  std::shared_ptr<Recorder> rec;
  std::unique_lock<Gate> gate;  // released before `rec`
  Addressed target;
  bool live = false;
};

// The gated routines' common beginning: the recorder ("unavailable" without one), then
// the gate, then the addressed recording read under the inner lock (see addressed).
template <class Allowed>
std::expected<Held, Word> hold(const shell::AppHandle& app, const std::optional<std::string>& meeting_id,
                               Allowed allowed) {
  auto r = need(app);
  if (!r) return std::unexpected(r.error());
  Held h{std::move(*r), {}, {}, false};
  // The gate comes before inner_mu, the same order as in start_impl and the restart thread; the
  // reverse could deadlock. Only the gate leaves this function, inside Held, while inner_mu is
  // released on return.
  h.gate = std::unique_lock(h.rec->gate);
  std::lock_guard lock(h.rec->inner_mu);
  auto a = addressed(h.rec->inner, meeting_id, allowed);
  if (!a) return std::unexpected(a.error());
  h.target = std::move(*a);
  // True only at this moment: engine events can clear live_id while the gate is held, as they take
  // just inner_mu.
  h.live = h.rec->inner.live_id == h.target.id;
  return h;
}

}  // namespace

Outcome start_impl(const shell::AppHandle& app, const StartRequest& req) {
  auto r = need(app);
  if (!r) return std::unexpected(r.error());
  Recorder& rc = **r;
  const std::string& id = req.meeting_id;
  // The id must already be in normalized form, because it becomes the folder name and the map key
  // as it stands.
  if (check::meeting_id(id) != id) return std::unexpected("invalid");

  end_monitor(app, "start");
  std::lock_guard gate(rc.gate);
  fs::path root;
  {
    std::lock_guard lock(rc.inner_mu);
    // One active recording at a time, which is why routines called without an id can find theirs.
    for (const auto& [key, m] : rc.inner.manifests) {
      if (is_active(m.state)) return std::unexpected("busy");
    }
    // A finished recording with this id also blocks the start, since its folder would be reused.
    if (rc.inner.manifests.contains(id)) return std::unexpected("busy");
    if (!rc.inner.root) return std::unexpected("storage");
    root = *rc.inner.root;
  }
  if (auto space = check_space(root); !space) return std::unexpected(space.error());
  // Asked before the folder is made, so a refusal leaves nothing on disk.
  if (auto p = engine(app, "prepare",
                      base::json{{"systemAudio", req.system_audio},
                                 {"inputId", req.input_id ? base::json(*req.input_id) : base::json(nullptr)}});
      !p) {
    return std::unexpected(p.error());
  }

  const fs::path dir = *recording_dir(root, id);
  if (!base::ensure_private_dir(dir)) return std::unexpected("storage");
  Manifest m = Manifest::create(id, req.quality, req.wifi_only, req.system_audio, now_ms());
  m.tracks = req.tracks;
  m.channels = source::channels(req.tracks);
  if (req.token) {
    // Without its token file the recording could not be uploaded later, so this failure ends the
    // start, unlike a failed activity token.
    if (!write_token_file(dir / "upload-token", req.token->second)) return std::unexpected("storage");
    m.token_expires_ms = check::token_expiry_ms(req.token->second, id);
  } else {
    // No token means no upload, so the audio is kept. The local flag also makes system audio
    // optional and turns echo cancelling on in the start arguments.
    m.local = true;
    m.keep_audio = true;
  }
  m.input_id = req.input_id;
  m.source = req.source;
  // Written before the capture begins: load_all skips folders without a manifest, so chunks from a
  // run that ended early would otherwise not be found.
  save_quietly(root, m);
  const std::string token = new_activity_token();
  (void)write_token_file(dir / kActivityToken, token);
  const base::json args = engine_start_args(dir, m);
  {
    std::lock_guard lock(rc.inner_mu);
    Inner& in = rc.inner;
    in.activity_token = token;
    // Registered before the engine starts, as its first events may arrive before the call returns
    // and a chunk for an unknown recording is dropped.
    in.manifests.insert_or_assign(id, m);
    in.uploads.insert_or_assign(id, uploader::UpRt::fresh());
    in.live_id = id;
    in.live_seconds = 0;
    in.notice_kind.reset();
    in.dirty = true;
  }

  auto started = engine(app, "start", args);
  if (!started) {
    std::lock_guard lock(rc.inner_mu);
    Inner& in = rc.inner;
    in.manifests.erase(id);
    // The upload runtime goes too, and the page is told: the emitter may have shown the
    // recording already.
    in.uploads.erase(id);
    in.live_id.reset();
    // Nothing was captured under this id before, so the whole folder can go. A refused continue
    // keeps its folder.
    remove_folder(root, id);
    in.dirty = true;
    return std::unexpected(started.error());
  }
  started_input(rc, *started);
  // Remembered only once the engine has started with this input; list_inputs returns it as lastId.
  if (req.input_id) (void)base::write_atomic(root / "last-input", *req.input_id);
  return std::move(*started);
}

Outcome stop(const shell::AppHandle& app, const std::optional<std::string>& meeting_id) {
  auto h = hold(app, meeting_id, is_active);
  if (!h) return std::unexpected(h.error());
  Recorder& rc = *h->rec;
  const std::string& id = h->target.id;
  const fs::path& root = h->target.root;
  auto stopped = engine(app, "stop", base::json::object());
  // For the live recording a failure leaves state and files as they are, so the stop can be asked
  // for again. For a paused or interrupted one that is not live, there may be nothing to stop, and
  // the failure is ignored.
  if (h->live && !stopped) return std::unexpected(stopped.error());
  {
    std::lock_guard lock(rc.inner_mu);
    Inner& in = rc.inner;
    in.live_id.reset();
    in.activity_token.reset();
    in.live_seconds = 0;
    if (auto dir = recording_dir(root, id)) remove_quietly(*dir / kActivityToken);
    if (auto it = in.manifests.find(id); it != in.manifests.end()) {
      // The engine may have closed a last chunk whose event is still waiting for inner_mu. It is
      // picked up from disk before Stop is applied.
      adopt(root, it->second);
      (void)it->second.apply(ManifestEvent::Stop, now_ms());
      save_quietly(root, it->second);
    }
    in.dirty = true;
  }
  return ok();
}

Outcome discard(const shell::AppHandle& app, const std::optional<std::string>& meeting_id) {
  auto h = hold(app, meeting_id, any_state);
  if (!h) return std::unexpected(h.error());
  Recorder& rc = *h->rec;
  const std::string& id = h->target.id;
  const fs::path& root = h->target.root;
  const bool live = h->live;
  const bool active = is_active(h->target.state);
  if (live) {
    // A refusal here keeps the recording, because the engine may still be writing into the folder.
    if (auto d = engine(app, "discard", base::json::object()); !d) return std::unexpected(d.error());
  } else if (active) {
    (void)engine(app, "discard", base::json::object());
  }
  (void)engine(app, "cancelUploads", base::json{{"meetingId", id}});
  {
    std::lock_guard lock(rc.inner_mu);
    Inner& in = rc.inner;
    // Uploads were cancelled in the engine first; only then do their runtime, the manifest and the
    // files go.
    in.uploads.erase(id);
    if (live) {
      in.live_id.reset();
      in.live_seconds = 0;
    }
    // Discarding a finished recording must not take the token of another one that is still active.
    if (active) in.activity_token.reset();
    in.manifests.erase(id);
    remove_folder(root, id);
    in.dirty = true;
  }
  return ok();
}

Outcome pause_resume(const shell::AppHandle& app, const std::optional<std::string>& meeting_id, bool resume) {
  // Resume needs exactly Paused and pause exactly Recording, so a repeated call gets "invalid"
  // without reaching the engine.
  const State from = resume ? State::Paused : State::Recording;
  auto h = hold(app, meeting_id, [from](State s) { return s == from; });
  if (!h) return std::unexpected(h.error());
  Recorder& rc = *h->rec;
  const std::string& id = h->target.id;
  const fs::path& root = h->target.root;
  // The engine goes first: if it refuses, the manifest still tells the true state.
  if (auto e = engine(app, resume ? "resume" : "pause", base::json::object()); !e) {
    return std::unexpected(e.error());
  }
  {
    std::lock_guard lock(rc.inner_mu);
    if (auto it = rc.inner.manifests.find(id); it != rc.inner.manifests.end()) {
      (void)it->second.apply(resume ? ManifestEvent::Resume : ManifestEvent::Pause, now_ms());
      save_quietly(root, it->second);
    }
    rc.inner.dirty = true;
  }
  return ok();
}

Outcome mark(const shell::AppHandle& app, const std::optional<std::string>& meeting_id) {
  auto r = need(app);
  if (!r) return std::unexpected(r.error());
  Recorder& rc = **r;
  // The gate is not taken, so a mark need not wait for a slow engine command or a restart, and its
  // position is that of the moment of the call.
  std::lock_guard lock(rc.inner_mu);
  Inner& in = rc.inner;
  auto a = addressed(in, meeting_id, any_state);
  if (!a) return std::unexpected(a.error());
  Manifest& m = in.manifests.at(a->id);
  // Stored chunks plus the part still being captured: 40 seconds in the manifest and 3.5 live give
  // 43.5.
  const double position = m.seconds() + in.live_seconds;
  auto stored = m.mark(now_ms(), position);
  if (!stored) return std::unexpected("invalid");
  save_quietly(a->root, m);
  in.dirty = true;
  // Answers with the value the manifest stored, which the caller should use instead of its own
  // estimate.
  return base::json{{"seconds", *stored}};
}

Outcome continue_recording(const shell::AppHandle& app, const std::optional<std::string>& meeting_id) {
  auto h = hold(app, meeting_id, [](State s) { return s == State::Interrupted; });
  if (!h) return std::unexpected(h.error());
  Recorder& rc = *h->rec;
  const std::string& id = h->target.id;
  const fs::path& root = h->target.root;
  if (auto space = check_space(root); !space) return std::unexpected(space.error());
  bool system_audio = false;
  std::optional<std::string> input_id;
  {
    // Copied out so that the lock is not held while the engine prepares.
    std::lock_guard lock(rc.inner_mu);
    auto it = rc.inner.manifests.find(id);
    if (it == rc.inner.manifests.end()) return std::unexpected("invalid");
    system_audio = it->second.system_audio;
    input_id = it->second.input_id;
  }
  end_monitor(app, "start");
  // Still Interrupted at this point, so a refusal needs nothing undone.
  if (auto p = engine(app, "prepare",
                      base::json{{"systemAudio", system_audio},
                                 {"inputId", input_id ? base::json(*input_id) : base::json(nullptr)}});
      !p) {
    return std::unexpected(p.error());
  }
  base::json args;
  {
    std::lock_guard lock(rc.inner_mu);
    Inner& in = rc.inner;
    auto it = in.manifests.find(id);
    if (it == in.manifests.end()) return std::unexpected("invalid");
    // Applied before the arguments are built, because they take segment, start index and elapsed
    // time from the manifest as it is after this step.
    if (!it->second.apply(ManifestEvent::Continue, now_ms())) return std::unexpected("invalid");
    save_quietly(root, it->second);
    const fs::path dir = *recording_dir(root, id);
    const std::string token = new_activity_token();
    (void)write_token_file(dir / kActivityToken, token);
    args = engine_start_args(dir, it->second);
    in.activity_token = token;
    in.live_id = id;
    in.live_seconds = 0;
    in.dirty = true;
  }
  auto started = engine(app, "start", args);
  if (!started) {
    std::lock_guard lock(rc.inner_mu);
    Inner& in = rc.inner;
    // Back to Interrupted with the earlier audio kept, so that continuing can be tried again.
    in.live_id.reset();
    if (auto it = in.manifests.find(id); it != in.manifests.end()) {
      (void)it->second.apply(ManifestEvent::Interrupt, now_ms());
      save_quietly(root, it->second);
    }
    in.dirty = true;
    return std::unexpected(started.error());
  }
  started_input(rc, *started);
  return ok();
}

Outcome list_inputs(const shell::AppHandle& app) {
  auto r = need(app);
  if (!r) return std::unexpected(r.error());
  auto answer = engine(app, "listInputs", base::json::object());
  if (!answer) return std::unexpected(answer.error());
  // Only the path is copied under the lock; the file is read outside it. Without a folder, lastId
  // is simply null.
  std::optional<fs::path> root;
  {
    std::lock_guard lock((*r)->inner_mu);
    root = (*r)->inner.root;
  }
  base::json last = nullptr;
  if (root) {
    if (auto text = base::read_file(*root / "last-input")) {
      const base::json value = trim_space(*text);
      // Two checks: the outer result says the text is acceptable, the inner one that it names an
      // input. Otherwise lastId stays null.
      if (auto id = check::input_id(&value); id && *id) last = **id;
    }
  }
  base::json out = answer->is_object() ? std::move(*answer) : base::json::object();
  out["lastId"] = last;
  // The page can rely on an array here, even when the engine's answer was not an object or lacked
  // the list.
  if (!out.contains("inputs") || !out["inputs"].is_array()) out["inputs"] = base::json::array();
  return out;
}

}  // namespace tamo_recorder
