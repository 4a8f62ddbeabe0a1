// The update subsystem: one process-wide state with its stage, the preferences in
// "updates.json", the schedule of automatic checks, the check with its download and its
// announcement, the bundle's location and the installation from the popover or at quit.
//
// Locks: updates::ST's lock is taken briefly and never across a wait for the network or
// an installation; the preference file has a lock of its own (read-modify-write of one
// key); installations take INSTALL, so at most one runs at a time and the quit skips
// while one runs. No code takes ST while holding the recorder's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"
#include "shell/app.hpp"
#include "shell/plugins/updater.hpp"

namespace tamo_app_lib::updates {

// Ordered: every stage above Available counts alike for the dock mark and the heading.
enum class UpdateStage : std::uint8_t { NoUpdate = 0, Available = 1, Ready = 2, Installing = 3 };

// A downloaded package with the feed entry whose signature it verified against. The two
// stay together: the feed may name the same version with another package and signature
// later, and St.update then follows the feed while these bytes keep their own signature.
struct Verified {
  std::string data;
  shell::updater::Update update;
};

struct St {
  UpdateStage stage = UpdateStage::NoUpdate;
  std::string version;
  std::string notes;  // trimmed; empty when the feed gives none
  std::optional<double> progress;
  std::optional<shell::updater::Update> update;  // the feed's latest entry for `version`
  std::shared_ptr<const Verified> bytes;          // the verified package of `version`
  std::optional<std::uint64_t> last_check;   // monotonic ms of the last check's start
  bool failed = false;
  bool downloading = false;
};

struct Shared {
  std::mutex mu;
  St st;
};
extern Shared ST;
extern std::atomic<bool> CHECKING;
// Held by a running installation (from the popover or at quit).
extern std::mutex INSTALL;

// Ends the scheduler's wait early. A notification while no wait runs (the first 20 s,
// or a check in progress) is kept and ends the next wait at once; several count as one.
void WAKE();

// The handle kept by the update subsystem: empty until the first schedule() or check().
std::optional<shell::AppHandle> APP();
void keep_app(const shell::AppHandle& app);

struct View {
  UpdateStage stage = UpdateStage::NoUpdate;
  std::string version;
  std::string current;
  std::string notes;
  std::optional<double> progress;
  std::optional<std::string> recording_note;
  std::optional<std::string> location_note;
  bool failed = false;
  bool needs_admin = false;  // the tree cannot be written (NotWritable): nothing installs over it here
  bool auto_install = true;
};

inline constexpr std::string_view RECORDING_NOTE = "Gerade läuft eine Aufnahme – das Update wird danach installiert.";
inline constexpr std::string_view LOCATION_NOTE =
    "Tamo läuft nicht aus dem Programme-Ordner und kann sich so nicht selbst aktualisieren. Bitte Tamo in den "
    "Programme-Ordner bewegen und von dort öffnen.";

enum class BundleLocation : std::uint8_t { Writable = 0, NotWritable = 1, NotUpdatable = 2 };

// ---- schedule (schedule.cpp)
void schedule(shell::AppHandle app);
// wake true: the session woke from sleep; false: the application became active.
void nudge(bool wake);
// The wait after a check, in seconds, from the wall clock's sub-second nanoseconds.
std::chrono::seconds next_wait(std::chrono::seconds base, std::uint64_t subsecond_nanos);
// Whether an activation at `now_ms` (monotonic) asks for a check.
bool activation_wakes(std::optional<std::uint64_t> last_check_ms, std::uint64_t now_ms);
// The clock of the schedule and of last_check (the system's unless a test set one).
base::Clock& clock();
void set_clock_for_tests(base::Clock* clock);
// The first wait and the base of the waits between checks (20 s and 3600 s); only for
// test programs, before schedule().
void set_schedule_for_tests(std::chrono::milliseconds first, std::chrono::seconds base);

// ---- preferences and menu items (state.cpp)
std::optional<std::filesystem::path> prefs_path(const shell::AppHandle& app);
base::json prefs(const shell::AppHandle& app);
void set_pref(const shell::AppHandle& app, const std::string& key, const base::json& value);
// "automatisch": true unless stored as the JSON value false.
bool auto_install(const base::json& prefs);
bool menu_event(const shell::AppHandle& app, std::string_view id);
void set_auto_install(const shell::AppHandle& app, bool on);
std::optional<std::string> ready_version();
View view(const shell::AppHandle& app);
void refresh_ui(const shell::AppHandle& app);
void info(const shell::AppHandle& app, const std::string& title, const std::string& message, int kind);

// ---- check, download and announcement (check.cpp)
void check(shell::AppHandle app, bool manual);
void notify_once(const shell::AppHandle& app);
// The announcement's body: the notes' first sentence without its final dots.
std::string first_sentence(std::string_view notes);
// The download's progress after `received` bytes: absent without a known total; a total
// of 0 counts as 1 byte.
std::optional<double> progress_of(std::uint64_t received, std::optional<std::uint64_t> total);
// The feed answered with an update: records it (a new version resets the state). Returns
// whether a download already ran. Caller holds ST's lock.
bool take_offer(St& st, const shell::updater::Update& update);
// The download of `update` ended: true when it made the stage Ready. Caller holds ST's lock.
bool take_download(St& st, const shell::updater::Update& update, std::expected<std::string, shell::Error> result);

struct DialogText {
  std::string title;
  std::string message;
};
DialogText up_to_date_text(bool german, std::string_view current);
DialogText no_connection_text(bool german);

// ---- location and installation (install.cpp)
// The running program's path as read from /proc/self/exe once at start.
std::optional<std::filesystem::path> executable();
void set_executable_for_tests(std::optional<std::filesystem::path> exe);
// …/Name.app/Contents/MacOS/program -> …/Name.app; none outside such a layout.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& exe);
std::optional<std::filesystem::path> bundle_path();
bool writable(const std::filesystem::path& dir);
BundleLocation location_of(const std::optional<std::filesystem::path>& bundle);
BundleLocation location();
void install_on_quit();
void action(const shell::AppHandle& app, std::string_view word);
// The address the "installer" action opens.
std::string installer_url();

}  // namespace tamo_app_lib::updates
