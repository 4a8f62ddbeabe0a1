// The page's 15 commands: their declared arguments, the page-only bodies (argument
// checks of "start", "prepare", the token commands, the level test, the settings panes,
// "state") and the dispatch onto the shared routines.
#include <mutex>

#include "recorder_core/check.hpp"
#include "tamo_recorder/recorder.hpp"
#include "tamo_recorder/tamo_recorder.hpp"
#include "tamo_recorder/uploader.hpp"

namespace tamo_recorder {

namespace check = recorder_core::check;
namespace source = recorder_core::source;
using shell::ArgSpec;
using shell::JsonType;

namespace {

// A null value reads as an absent one. The pointer leads into args and is good only while args is
// unchanged.
const base::json* arg(const base::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> string_arg(const base::json& args, const char* key) {
  const auto* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Absent, null and values of another type all read as false; 1 or "true" do not count as true.
bool bool_arg(const base::json& args, const char* key) {
  const auto* v = arg(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

Outcome prepare(const shell::AppHandle& app, const base::json& args) {
  const bool system_audio = bool_arg(args, "systemAudio");
  if (system_audio && !system_audio_supported()) return std::unexpected("invalid");
  auto input = check::input_id(arg(args, "inputId"));
  if (!input) return std::unexpected("invalid");
  // The level test is ended before the busy check, so a prepare refused as busy has ended it all
  // the same.
  end_monitor(app, "start");
  auto r = rec(app);
  if (!r) return std::unexpected("unavailable");
  // The gate is held to the end, through the engine call, so another routine that takes it cannot
  // slip in between the check for active recordings and the prepare. inner_mu is taken inside it
  // and given back first, which leaves Inner free while the disk is checked and the engine works.
  std::lock_guard gate(r->gate);
  std::filesystem::path root;
  {
    std::lock_guard lock(r->inner_mu);
    for (const auto& [id, m] : r->inner.manifests) {
      if (is_active(m.state)) return std::unexpected("busy");
    }
    auto rt = root_or_storage(r->inner);
    if (!rt) return std::unexpected(rt.error());
    root = *rt;
  }
  if (auto space = check_space(root); !space) return std::unexpected(space.error());
  auto p = engine(app, "prepare",
                  base::json{{"systemAudio", system_audio},
                             {"inputId", *input ? base::json(**input) : base::json(nullptr)}});
  if (!p) return std::unexpected(p.error());
  return ok();
}

// Checks every argument before start_impl is called, so a bad argument never gets that far. Each
// failed check answers the same word, "invalid"; other words come from start_impl.
Outcome start_command(const shell::AppHandle& app, const base::json& args) {
  const bool system_audio = bool_arg(args, "systemAudio");
  if (system_audio && !system_audio_supported()) return std::unexpected("invalid");
  auto input = check::input_id(arg(args, "inputId"));
  if (!input) return std::unexpected("invalid");
  source::Tracks tracks = source::Tracks::Mono;
  if (const auto* t = arg(args, "tracks")) {
    // No "tracks" means mono, but a value that is present must be a known word: a number or an
    // unknown word is refused, not replaced by the default.
    auto read = t->is_string() ? source::tracks_from_word(t->get<std::string>()) : std::nullopt;
    if (!read) return std::unexpected("invalid");
    tracks = *read;
  }
  auto src = source::Source::parse(arg(args, "source"));
  if (!src) return std::unexpected("invalid");
  // A source other than a room needs system audio, so such a source with systemAudio false is
  // refused. With no source given the flag may be either.
  if (*src && (*src)->kind != source::Kind::Room && !system_audio) return std::unexpected("invalid");
  auto id = check::meeting_id(string_arg(args, "meetingId").value_or(""));
  if (!id) return std::unexpected("invalid");
  auto quality = source::quality_from_word(string_arg(args, "quality").value_or(""));
  if (!quality) return std::unexpected("invalid");
  const std::string worker = string_arg(args, "workerUrl").value_or("");
  if (worker != uploader::worker_base()) return std::unexpected("invalid");
  const std::string token = string_arg(args, "uploadToken").value_or("");
  // The token is checked against this meeting's id, so the id has to be read first. Only the
  // success of the check counts here; the expiry itself is dropped.
  if (!check::token_expiry_ms(token, *id)) return std::unexpected("invalid");

  StartRequest req;
  req.meeting_id = *id;
  req.token = std::pair{worker, token};
  req.quality = *quality;
  req.wifi_only = bool_arg(args, "wifiOnly");
  // A room with systemAudio true passes the check above and is recorded without it: true && !true
  // gives false.
  req.system_audio = system_audio && !(*src && (*src)->kind == source::Kind::Room);
  req.tracks = tracks;
  req.input_id = *input;
  req.source = *src;
  auto r = start_impl(app, req);
  if (!r) return std::unexpected(r.error());
  return ok();
}

Outcome set_token(const shell::AppHandle& app, const base::json& args) {
  auto r = rec(app);
  if (!r) return std::unexpected("unavailable");
  std::lock_guard lock(r->inner_mu);
  Inner& in = r->inner;
  auto id = target(in, string_arg(args, "meetingId").value_or(""));
  if (!id) return std::unexpected(id.error());
  const std::string token = string_arg(args, "uploadToken").value_or("");
  const auto expiry = check::token_expiry_ms(token, *id);
  if (!expiry) return std::unexpected("invalid");
  auto root = root_or_storage(in);
  if (!root) return std::unexpected(root.error());
  // The file is written before the manifest changes, so a failed write leaves the known expiry as
  // it was. The dereference here and the at() below rely on target returning the valid id of a
  // recording in the map.
  if (!write_token_file(*recording_dir(*root, *id) / "upload-token", token)) return std::unexpected("storage");
  Manifest& m = in.manifests.at(*id);
  m.token_expires_ms = *expiry;
  (void)save(*root, m);
  // Creates the upload entry if there is none, and takes back an earlier refusal, which belonged
  // to the old token.
  in.uploads[*id].token_refused = false;
  in.dirty = true;
  return ok();
}

Outcome upload_now(const shell::AppHandle& app, const base::json& args) {
  auto r = rec(app);
  if (!r) return std::unexpected("unavailable");
  std::lock_guard lock(r->inner_mu);
  auto id = target(r->inner, string_arg(args, "meetingId").value_or(""));
  if (!id) return std::unexpected(id.error());
  // Only sets a flag: nothing is sent during this call, and a good answer does not mean that
  // anything was uploaded.
  r->inner.uploads[*id].wifi_override = true;
  r->inner.dirty = true;
  return ok();
}

Outcome monitor_start(const shell::AppHandle& app, const base::json& args) {
  auto input = check::input_id(arg(args, "inputId"));
  if (!input) return std::unexpected("invalid");
  auto r = rec(app);
  if (!r) return std::unexpected("unavailable");
  std::lock_guard gate(r->gate);
  {
    std::lock_guard lock(r->inner_mu);
    // With the gate held, a start that takes the gate too cannot set live_id between this check
    // and the engine call.
    if (r->inner.live_id) return std::unexpected("busy");
  }
  auto m = engine(app, "monitorStart", base::json{{"inputId", *input ? base::json(**input) : base::json(nullptr)}});
  if (!m) return std::unexpected(m.error());
  return ok();
}

// Answers with an error in every case: "invalid" for a kind it does not know, "unavailable" for
// one it does. "system-audio" counts as known only where system audio is supported.
Outcome open_settings(const base::json& args) {
  const std::string kind = string_arg(args, "kind").value_or("");
  if (kind != "microphone" && !(kind == "system-audio" && system_audio_supported())) {
    return std::unexpected("invalid");
  }
  // The desktop has no privacy panes to open.
  return std::unexpected("unavailable");
}

Outcome state(const shell::AppHandle& app) {
  auto r = rec(app);
  if (!r) return base::json{{"recordings", base::json::array()}};
  std::lock_guard lock(r->inner_mu);
  return state_value(r->inner);
}

std::optional<std::string> optional_id(const base::json& args) { return string_arg(args, "meetingId"); }

}  // namespace

// The names here and the branches of run_command have to agree: a command declared without a
// branch would come out as nullopt and be treated as one that does not exist.
std::vector<shell::CommandSpec> command_specs() {
  auto task = [](std::string name, std::vector<ArgSpec> args) {
    return shell::CommandSpec{std::move(name), std::move(args), shell::RunOn::Task};
  };
  const ArgSpec id{"meetingId", JsonType::String, false};
  const ArgSpec id_opt{"meetingId", JsonType::String, true};
  // Declared as any type because check::input_id judges the value itself.
  const ArgSpec input{"inputId", JsonType::Any, true};
  return {
      task("prepare", {{"systemAudio", JsonType::Bool, true}, input}),
      task("start",
           {id,
            {"workerUrl", JsonType::String, false},
            {"uploadToken", JsonType::String, false},
            {"quality", JsonType::String, false},
            {"wifiOnly", JsonType::Bool, false},
            {"systemAudio", JsonType::Bool, true},
            input,
            {"tracks", JsonType::String, true},
            {"source", JsonType::Any, true}}),
      task("pause", {id_opt}),
      task("resume", {id_opt}),
      task("mark", {id_opt}),
      task("continue", {id}),
      task("stop", {id}),
      task("set_token", {id, {"uploadToken", JsonType::String, false}}),
      task("upload_now", {id}),
      task("discard", {id}),
      task("open_settings", {{"kind", JsonType::String, false}}),
      task("state", {}),
      task("list_inputs", {}),
      task("monitor_start", {input}),
      task("monitor_stop", {}),
  };
}

// The outer nullopt means an unknown name; a known command gives a value or an error word. pause,
// resume and mark pass a missing id on as nullopt, while continue, stop and discard turn it into
// an empty string.
std::optional<Outcome> run_command(const shell::AppHandle& app, std::string_view name, const base::json& args) {
  if (name == "prepare") return prepare(app, args);
  if (name == "start") return start_command(app, args);
  if (name == "pause") return pause_resume(app, optional_id(args), false);
  if (name == "resume") return pause_resume(app, optional_id(args), true);
  if (name == "mark") return mark(app, optional_id(args));
  if (name == "continue") return continue_recording(app, optional_id(args).value_or(""));
  if (name == "stop") return stop(app, optional_id(args).value_or(""));
  if (name == "set_token") return set_token(app, args);
  if (name == "upload_now") return upload_now(app, args);
  if (name == "discard") return discard(app, optional_id(args).value_or(""));
  if (name == "open_settings") return open_settings(args);
  if (name == "state") return state(app);
  if (name == "list_inputs") return list_inputs(app);
  if (name == "monitor_start") return monitor_start(app, args);
  if (name == "monitor_stop") {
    end_monitor(app, "stopped");
    return ok();
  }
  return std::nullopt;
}

}  // namespace tamo_recorder
