// The recorder plugin's routines: the recordings folder and its files, the engine
// bridge, the lifecycle routines shared by the page's commands and the native interface,
// the engine-event handler, the live state and the plugin's glue. The page commands and
// native::* are thin layers over these.
//
// Results: a routine answers its success value or a short error word; a page command
// turns a word w into {"error": w}, the native interface passes it on.
//
// Locks: Recorder::gate before Recorder::inner_mu; functions that take an `Inner&` expect
// inner_mu held by the caller and take no lock themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "recorder_core/manifest.hpp"
#include "recorder_core/source.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"
#include "tamo_recorder/state.hpp"
#include "tamo_recorder/uploader.hpp"

namespace tamo_recorder {

namespace manifest = recorder_core::manifest;
using manifest::Manifest;

using Word = std::string;
using Outcome = std::expected<base::json, Word>;

// {"ok": true} and {"error": word}.
base::json ok();
base::json err(std::string_view word);

// ---- time, folders and files ------------------------------------------------------

// Milliseconds since the epoch on the engine's clock (tests drive it by hand).
std::uint64_t now_ms();

// Free space of the recordings folder's volume is enough to start (200 MiB available to
// the user). The pure rule over statvfs's fields, and the check on a path.
inline constexpr std::uint64_t MIN_FREE_BYTES = 209'715'200;
bool enough_space(std::uint64_t blocks_available, std::uint64_t fragment_size);
std::expected<void, Word> check_space(const std::filesystem::path& root);

// Inner::root, or "storage".
std::expected<std::filesystem::path, Word> root_or_storage(const Inner& inner);

// The chunk files of a recording folder, after deleting its ".tmp" leftovers.
std::vector<manifest::DiskChunk> disk_chunks(const std::filesystem::path& dir);
// Records the chunk files of the last section that the manifest lacks (not saved here).
void adopt(const std::filesystem::path& root, Manifest& m);
// Every recording in the folder, recovered after a crash. A folder counts only when its
// name is a lower-case GUID and its manifest's meeting id is that very name; any other
// folder is left untouched.
std::map<std::string, Manifest> load_all(const std::filesystem::path& root);
// 32 lower-case hexadecimal characters from the system's random source.
std::string new_activity_token();
// The activity token of the first active recording, read back from its folder.
std::optional<std::string> restored_activity_token(const std::filesystem::path& root,
                                                   const std::map<std::string, Manifest>& manifests);
// The recording an operation addresses: a known GUID (lower-cased), or without an id the
// first recording that is recording, paused or interrupted; else "invalid".
std::expected<std::string, Word> target(const Inner& inner, const std::optional<std::string>& meeting_id);
// Recording, paused or interrupted.
bool is_active(manifest::State s);

// The text without ASCII white space at either end.
std::string trim_space(std::string_view s);

// The files written by the start and the token command: token files are private.
std::expected<void, std::error_code> write_token_file(const std::filesystem::path& path, std::string_view text);

// ---- the engine bridge -------------------------------------------------------------

// Runs macos::engine(cmd, args) on the runtime's blocking pool and waits for it on the
// calling thread; "unavailable" when the work cannot be run or fails.
Outcome engine(const shell::AppHandle& app, std::string_view cmd, base::json args);
// Ends a running level test with the reason; the outcome is dropped.
void end_monitor(const shell::AppHandle& app, std::string_view reason);
// The engine's "start" arguments for the manifest's current section.
base::json engine_start_args(const std::filesystem::path& dir, const Manifest& m);
// Stores what the engine answered to a successful start.
void started_input(Recorder& rec, const base::json& result);

// ---- lifecycle routines (take the gate unless stated) ------------------------------

struct StartRequest {
  std::string meeting_id;  // lower case, checked
  // The recording service's URL and the upload token; none for a local recording.
  std::optional<std::pair<std::string, std::string>> token;
  recorder_core::source::Quality quality = recorder_core::source::Quality::Voice;
  bool wifi_only = false;
  bool system_audio = false;  // effective
  recorder_core::source::Tracks tracks = recorder_core::source::Tracks::Mono;
  std::optional<std::string> input_id;
  std::optional<recorder_core::source::Source> source;
};

// The engine's start result.
Outcome start_impl(const shell::AppHandle& app, const StartRequest& req);
Outcome stop(const shell::AppHandle& app, const std::optional<std::string>& meeting_id);
Outcome discard(const shell::AppHandle& app, const std::optional<std::string>& meeting_id);
Outcome pause_resume(const shell::AppHandle& app, const std::optional<std::string>& meeting_id, bool resume);
// No gate, no engine call: {"seconds": stored}.
Outcome mark(const shell::AppHandle& app, const std::optional<std::string>& meeting_id);
Outcome continue_recording(const shell::AppHandle& app, const std::optional<std::string>& meeting_id);
// No gate: {"inputs": [...], "lastId": text or null, ...}.
Outcome list_inputs(const shell::AppHandle& app);

// The application whose recorder receives the engine's events (the one set up last,
// until its loop ends).
std::optional<shell::AppHandle> current_app();

// What the uploader needs of the recorder: its state, the engine's entry and the
// engine's clock.
uploader::App uploader_app(std::shared_ptr<Recorder> rec);

// ---- engine events ---------------------------------------------------------------

// The handler of every engine event (and of the network monitor's "net"), on the thread
// that raised it.
void on_engine_event(const shell::AppHandle& app, const base::json& event);
// After a rebuild: starts the engine again for the new section, up to five tries.
void restart_after_rebuild(const shell::AppHandle& app, const std::string& meeting_id);

// ---- the page's commands ----------------------------------------------------------

// The 15 commands with their declared arguments (all run as runtime tasks).
std::vector<shell::CommandSpec> command_specs();
// The body of a page command; nothing for a name that is not one of the 15.
std::optional<Outcome> run_command(const shell::AppHandle& app, std::string_view name, const base::json& args);

// ---- live state ------------------------------------------------------------------

// {"recordings": [...]}: the page's list (no local recordings, no day-old finished ones).
base::json state_value(const Inner& inner);
// One pass of the emitter: when the state is dirty, sends the page event and the
// listeners' state event. True when it sent.
bool emit_pass(const shell::AppHandle& app);

}  // namespace tamo_recorder
