// The uploader: once a second the planner looks at every recording under the recorder's
// lock and decides which network actions it needs now (heartbeat, token renewal,
// reconcile, chunk PUTs, finalize); each action runs on a thread of its own, talks to
// the network through the engine's "request" and "uploadFile" without the lock, and
// then records its outcome in the manifest and the recording's UpRt.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "recorder_core/manifest.hpp"
#include "recorder_core/upload.hpp"
#include "tamo_recorder/state.hpp"
#include "tamo_recorder/up_rt.hpp"

namespace uploader {

// The engine's command entry: command name and JSON arguments -> a JSON value or an
// error word. The uploader uses "request" and "uploadFile".
using Engine =
    std::function<std::expected<base::json, std::string>(std::string_view cmd, const base::json& args)>;

// What the uploader needs of the application: the recorder's state, the engine's entry
// and the clock. Copies share everything.
struct App {
  std::shared_ptr<tamo_recorder::Recorder> rec;
  Engine engine;
  base::Clock* clock = &base::system_clock();

  struct Control {
    std::atomic<bool> stop{false};   // ends the planner thread after its current sleep
    std::atomic<int> actions{0};     // action threads running now
  };
  std::shared_ptr<Control> control = std::make_shared<Control>();
};

// The actions, in planning order.
struct Reconcile {
  std::string meeting_id;
};
struct Renew {
  std::string meeting_id;
};
struct Put {
  std::string meeting_id;
  std::uint32_t segment = 0;
  std::uint32_t index = 0;
};
struct Finalize {
  std::string meeting_id;
  base::json body;
};
struct Heartbeat {
  std::string meeting_id;
};
using Action = std::variant<Reconcile, Renew, Put, Finalize, Heartbeat>;

// The configured bases: the recording service and the web application's public API.
std::string worker_base();
std::string tamo_base();

// Starts the planner thread ("tamo-uploader"). The application detaches it; it runs
// until the process ends or, in tests, until control->stop is set.
std::thread start(App app);

// One planner pass (steps after the sleep): copies the network state into last_online
// and last_wifi, plans, and starts a thread for every action. Returns the actions.
std::vector<Action> tick(const App& app);

// The planning step, under the lock: a pure function of the recordings, their upload
// state, the network state and the time. Changes UpRt flags and manifests in `inner`
// (saving the manifests it changes when `root` is present).
std::vector<Action> plan(tamo_recorder::Inner& inner, bool online, bool wifi, std::uint64_t now_ms);

// Performs one action and records its outcome.
void run(const App& app, const std::filesystem::path& root, const Action& action);

// One request through the engine's "request": (status, body read as JSON or null).
std::pair<std::uint16_t, base::json> request(const App& app, std::string_view method,
                                             const std::string& url, const std::string& token,
                                             const std::optional<base::json>& body);

// The id the services know the recording by ("remoteId", else "meetingId"), read under
// the lock; the meeting id itself when there is no manifest; nothing when the id in
// force is not a GUID.
std::optional<std::string> upload_id(const App& app, const std::string& meeting_id);

// <root>/<meetingId>/"upload-token" trimmed; nothing when it cannot be read, or when it
// could not be sent as a header (a control character, longer than 1024 bytes).
std::optional<std::string> token(const std::filesystem::path& root, const std::string& meeting_id);

// Records the result of one PUT.
void on_put_result(const App& app, const std::string& meeting_id, std::uint32_t segment,
                   std::uint32_t index, std::uint16_t status);

// The recorder's handling of an engine "upload" event: checks its values and passes
// them to on_put_result; other events and malformed ones are ignored.
void on_upload_event(const App& app, const base::json& event);

// failures + 1, next attempt after upload::backoff_ms(failures).
void fail_backoff(UpRt& rt, std::uint64_t now_ms);

// Deletes a finished recording's local files (all but "manifest.json", or only
// "upload-token" when the audio is kept).
void clean_up_done(const std::filesystem::path& root, const std::string& meeting_id, bool keep_audio);

// Removes finished recordings that were done a day ago or longer (not local ones).
void remove_expired(const std::filesystem::path& root,
                    std::map<std::string, recorder_core::manifest::Manifest>& manifests,
                    std::uint64_t now_ms);

// Why the recording's upload waits ("meeting", "token", "network", "wifi"), by the
// network state the planner saw last.
std::optional<std::string_view> waiting(const tamo_recorder::Inner& inner,
                                        const recorder_core::manifest::Manifest& m);

// Chunk bookkeeping lives with the protocol; kept visible here for the uploader's callers.
using recorder_core::upload::mark_missing;
using recorder_core::upload::mark_uploaded;
using recorder_core::upload::pending_parts;

inline constexpr std::uint64_t HEARTBEAT_EVERY_MS = 300'000;
inline constexpr std::uint64_t HEARTBEAT_RETRY_MS = 30'000;
inline constexpr std::uint64_t RENEW_BEFORE_MS = 1'800'000;
inline constexpr std::uint64_t EXPIRE_AFTER_MS = 86'400'000;
inline constexpr std::size_t MAX_PUTS_IN_FLIGHT = 2;

}  // namespace uploader
