// The recorder's native interface for code in the same process (the meeting service):
// start a local recording, pause, resume, mark, continue, stop and remove one, list the
// microphones, read one local recording's state, and receive live events.
//
// A recording started here is local: its manifest carries "local" and "keepAudio", it
// has no upload token until the meeting service attaches one, the page's live state
// never lists it and the listeners' state events always do.
//
// Threads: every operation except status() runs the matching page command's routine to
// its end on the calling thread, which blocks meanwhile (a start may wait for a
// permission, a stop up to 20 s for the last chunk); the engine work itself runs on the
// shell runtime's blocking pool. Call them from a thread of your own, never from a
// runtime task nor from the main thread. start, pause, resume, continue_recording,
// stop and remove take the recorder's gate, so they never interleave with a page
// command; mark, list_inputs and status take only the state lock and answer while a
// lifecycle command waits on the engine.
//
// Listeners are called with the registry locked, on the live-state emitter's thread or
// on an engine thread, without the state lock. A listener may call status(); it must
// not register a listener, call notify() or wait for any operation above (the engine
// thread that runs it may be the one that operation waits for).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "recorder_core/manifest.hpp"
#include "recorder_core/source.hpp"
#include "shell/app.hpp"
#include "tamo_recorder/state.hpp"
#include "tamo_recorder/tamo_recorder.hpp"

namespace tamo_recorder::native {

// A failed operation's short word: "invalid", "busy", "storage", "unavailable", or one
// of the capture engine's own words passed through.
using Word = std::string;

// The arguments of start().
struct Start {
  std::string meeting_id;               // a GUID; checked and lower-cased
  std::optional<std::string> input_id;  // the microphone; taken without the page's check
  std::optional<recorder_core::source::Source> source;  // none: no source
  recorder_core::source::Quality quality = recorder_core::source::Quality::Voice;
  bool wifi_only = false;
  recorder_core::source::Tracks tracks = recorder_core::source::Tracks::Mono;
};

// ---- operations (the application handle first) ----------------------------------

// Starts a local recording. System audio is captured unless the source is a room
// source or the system cannot capture other applications. Success: the engine's start
// result. "invalid" for an id that is not a GUID, "busy" while another recording is
// recording, paused or interrupted or when this id exists, "storage" without a
// recordings folder or space.
std::expected<base::json, Word> start(const shell::AppHandle& app, const Start& start);
std::expected<void, Word> pause(const shell::AppHandle& app, std::string_view meeting_id);
std::expected<void, Word> resume(const shell::AppHandle& app, std::string_view meeting_id);
// The stored mark in seconds (one decimal place).
std::expected<double, Word> mark(const shell::AppHandle& app, std::string_view meeting_id);
std::expected<void, Word> continue_recording(const shell::AppHandle& app, std::string_view meeting_id);
std::expected<void, Word> stop(const shell::AppHandle& app, std::string_view meeting_id);
// Removes a local recording with its folder, whatever its state. "invalid" unless a
// local recording is stored under exactly this id (no lower-casing): a recording the
// page started is never removed here.
std::expected<void, Word> remove(const shell::AppHandle& app, std::string_view meeting_id);
// {"inputs": [...], "lastId": text or null}.
std::expected<base::json, Word> list_inputs(const shell::AppHandle& app);
// The meeting service's entry of the local recording stored under exactly this id;
// nothing for another id or a recording the page started. A plain call: takes only
// the state lock.
std::optional<base::json> status(const shell::AppHandle& app, std::string_view meeting_id);

// ---- views, built with Recorder::inner_mu held ------------------------------------

// One recording as the meeting service sees it: the page entry without "meetingId",
// plus "id", "remoteId", "tracks", "source", "levelSystem", "sourceMode", "route",
// "notice" and "audioKept" (live values only for the live recording).
base::json entry(const Inner& inner, const recorder_core::manifest::Manifest& manifest);
// The entries of every local recording, newest "createdMs" first (ties keep map order).
base::json state_value(const Inner& inner);
// {"type":"level", "id", "level", "levelSystem", "seconds"} while the live recording is
// a local one; nothing otherwise.
std::optional<base::json> level_event(const Inner& inner);

// ---- listeners ----------------------------------------------------------------------

// Receives "state" events ({"type":"state","recordings":[entries]}) and "level" events.
using Listener = std::shared_ptr<const std::function<void(const base::json& event)>>;

// The process-wide registry. Listeners are only appended, in registration order, and
// stay for the life of the process.
struct Listeners {
  std::mutex mu;
  std::vector<Listener> list;
};
extern Listeners LISTENERS;

// Appends a listener under the registry's lock. It first hears the event delivered
// after the one being delivered now, if any.
void register_listener(std::function<void(const base::json& event)> listener);

// Calls every listener in registration order with the event, on the calling thread,
// with the registry locked. Never call it with Recorder::inner_mu held.
void notify(const base::json& event);

// ---- small forwarders ------------------------------------------------------------------

// The "error" string of a failure object {"error": word}; "unavailable" otherwise.
Word word(base::json value);
// The current audio output: {"echoRisk", "kind", "name", "transport"}.
base::json output_route();
// Bundle ids of other applications that capture from a microphone now.
std::vector<std::string> mic_users();
// Marks a path as excluded from backups; false when that is not possible (on Linux
// there is no such mark, so always false).
bool exclude_from_backup(const std::filesystem::path& path);

}  // namespace tamo_recorder::native
