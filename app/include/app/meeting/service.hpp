// The meeting service: one shared object for the life of the process. It owns the
// meeting book, the adapters to the recorder and to the web application's server, the
// meeting settings, the cache of the server's capabilities, the page's report whether
// the user is internal (the meeting feature is on when the server's "intern" says so,
// or, when the server does not say, when the page's report says so), and the wake
// signal of its sync thread. It listens to the recorder's native events, notes the echo
// risk of a recording meeting, and publishes its own events ({"ev": ...}) to in-process
// listeners.
//
// Threads: "tamo-mtg-sync" runs the rounds (woken early by wake(), else every 5 s;
// retention at most hourly); "tamo-mtg-detect" watches microphone users once a second.
// Both are owned by the Service and joined when it is destroyed. Every "now" comes
// from the one clock the Service is given.
//
// Locks: caps, settings and route are short locks of their own; store_lock is held
// around load-change-save of one record (the echo note, the round's merge); the
// listeners' lock while events are delivered (a listener must not emit); the wake
// lock last. No service lock is held during a server or recorder call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/meeting/store.hpp"
#include "app/meeting/sync.hpp"
#include "app/meeting/tamo.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "recorder_core/manifest.hpp"
#include "shell/app.hpp"
#include "tamo_recorder/native.hpp"

namespace tamo_app_lib::service {

// The whole recorder as the meeting service sees it; its first three operations are
// sync::Recorder's. Every operation that waits for the recorder is called from the
// service's own threads only.
class Engine : public sync::Recorder {
 public:
  virtual std::expected<base::json, std::string> start(const tamo_recorder::native::Start& start) = 0;
  virtual std::expected<void, std::string> pause(std::string_view recording) = 0;
  virtual std::expected<void, std::string> resume(std::string_view recording) = 0;
  virtual std::expected<void, std::string> continue_recording(std::string_view recording) = 0;
  virtual std::expected<void, std::string> stop(std::string_view recording) = 0;
  virtual std::expected<double, std::string> mark(std::string_view recording) = 0;
  // Recorded seconds (plus the live seconds of the live recording), to 0.1.
  virtual std::optional<double> position(std::string_view recording) = 0;
  virtual std::optional<base::json> status(std::string_view recording) = 0;
  // {"inputs": [...], "lastId": ...}; {"inputs": [], "lastId": null} on any error.
  virtual base::json inputs() = 0;
  virtual base::json route() = 0;
  virtual std::vector<std::string> mic_users() = 0;
  // A copy of a local recording's manifest.
  virtual std::optional<recorder_core::manifest::Manifest> recording(std::string_view recording) = 0;
};

// The meeting settings ("settings.json" in the meetings folder), read once.
struct Settings {
  std::string default_source = "all";  // "all", "app", "room"
  std::vector<std::string> detect_muted;
  std::uint32_t retention_days = 7;
  bool detect = true;
  bool auto_send = false;
  std::string quality = "voice";
  bool wifi_only = false;
  bool kalender_erinnerung = true;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings of a file: any fault (unreadable, not an object, an unknown key, a
// wrong type or value) gives all defaults.
Settings read_settings(const std::filesystem::path& file);

inline constexpr std::chrono::milliseconds SYNC_WAIT{5'000};
inline constexpr std::uint64_t RETENTION_EVERY_MS = 3'600'001;
inline constexpr std::uint64_t CAPS_LIFE_MS = 600'000;

class Service {
 public:
  Service(std::filesystem::path folder, std::unique_ptr<tamo::Api> api, std::unique_ptr<Engine> engine,
          base::Clock& clock = base::system_clock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const store::Store& store() const { return store_; }
  Engine& engine() { return *engine_; }
  base::Clock& clock() { return clock_; }

  Settings settings() const;
  // The page's report whether the user is internal (see the .cpp for the miss rule).
  void set_internal(bool internal, bool force);
  bool internal() const { return internal_.load(); }
  // The meeting feature: the server's "intern" when it gave one, else internal().
  bool enabled() const;
  // The cached capabilities and their fetched time.
  std::pair<tamo::Caps, std::uint64_t> caps() const;

  void wake();
  // Waits until woken or `timeout` passed; clears the wake flag. True when woken.
  bool wait_wake(std::chrono::milliseconds timeout);

  void changed(const store::Meeting& m);
  // Notes the echo risk of a recording's entry on its recording meeting.
  void note_route(std::string_view recording, const base::json& entry);
  // The recorder's native event.
  void on_recorder_event(const base::json& event);

  // One round over the due meetings; the number of records saved.
  std::size_t sync_round();
  // One pass of the sync thread after its wait: the round, then retention when due.
  void sync_pass();

  // The threads; each at most once. Joined (after stop()) when the Service goes. False
  // when the system could not start it (it is not running then; a later call tries again).
  bool start_sync_thread();
  bool start_detect_thread();
  // Asks the threads to end. A detection thread sleeping on a manual clock ends once
  // that clock is advanced.
  void stop();

 private:
  store::Store store_;
  std::unique_ptr<tamo::Api> api_;
  std::unique_ptr<Engine> engine_;
  base::Clock& clock_;
  mutable std::mutex settings_mu_;
  Settings settings_;
  mutable std::mutex caps_mu_;
  tamo::Caps caps_;
  std::uint64_t caps_fetched_ = 0;
  std::mutex store_lock_;
  std::mutex route_mu_;
  std::optional<std::pair<std::string, base::json>> route_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  std::atomic<std::uint32_t> misses_{0};
  std::atomic<bool> internal_{false};

  std::uint64_t last_retention_ = 0;  // sync thread only
  std::atomic<bool> stopping_{false};
  std::thread sync_thread_;
  std::thread detect_thread_;

  // Refreshes the capabilities (emitting "meeting.caps" when they changed); the caps
  // in force afterwards.
  tamo::Caps refresh_caps(std::uint64_t now);
};

// The page's last report whether the user is internal; false at start.
extern std::atomic<bool> INTERNAL_EARLY;
// The running service; empty until installed, then unchanged.
extern std::atomic<std::shared_ptr<Service>> SERVICE;
// Installs the service unless one is installed; the installed one.
std::shared_ptr<Service> install(std::shared_ptr<Service> service);

// The meeting events' listeners (none is registered in this program).
struct Listeners {
  std::mutex mu;
  std::vector<std::function<void(const base::json&)>> list;
};
extern Listeners LISTENERS;
// Calls every listener in registration order, holding the listeners' lock.
void emit(const base::json& event);

}  // namespace tamo_app_lib::service

namespace tamo_app_lib::service::app {

// The start-up: the meetings folder, the adapters, the service installed, the internal
// flag from the page's early report, the recorder listener, the sync thread and (once
// per process) the detection thread. Without an application-data folder or a meetings
// folder nothing is started. A thread that cannot be started is gone without; the
// other still starts.
void init(const shell::AppHandle& app);

}  // namespace tamo_app_lib::service::app
