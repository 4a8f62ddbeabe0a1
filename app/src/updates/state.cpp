/*
 * Holds the shared update state, the application handle and the preferences in updates.json, and
 * turns them into what the menu and the update popover show. The state, the handle and the file
 * each have their own lock. view() takes the file lock while it holds the state lock, so code that
 * holds the file lock must not ask for the state lock. A change of the automatic setting is
 * written first, and only then are the redraws posted to the main thread.
 */
#include <system_error>

#include "app/entries.hpp"
#include "app/services.hpp"
#include "app/update_ui.hpp"
#include "app/updates/updates.hpp"
#include "base/fs.hpp"

namespace tamo_app_lib::updates {

Shared ST;
std::atomic<bool> CHECKING{false};
std::mutex INSTALL;

namespace {

std::mutex g_app_mu;
std::optional<shell::AppHandle> g_app;
// One writer of "updates.json" at a time: the menu, the popover and the announcement's
// completion each read the file, change one key and write it back.
std::mutex g_prefs_mu;

// Expects the caller to hold g_prefs_mu. No data folder, no file and text that does not parse all
// give an empty object, so readers fall back to their defaults.
base::json read_prefs(const shell::AppHandle& app) {
  const auto path = prefs_path(app);
  if (!path) return base::json::object();
  const auto text = base::read_file(*path);
  if (!text) return base::json::object();
  auto parsed = base::parse(*text);
  if (!parsed) return base::json::object();
  return std::move(*parsed);
}

// The service may be unset, which counts as not recording.
bool is_recording() { return services().is_recording && services().is_recording(); }

}  // namespace

std::optional<shell::AppHandle> APP() {
  std::lock_guard lk(g_app_mu);
  return g_app;
}

// The first handle stays; later calls change nothing.
void keep_app(const shell::AppHandle& app) {
  std::lock_guard lk(g_app_mu);
  if (!g_app) g_app = app;
}

std::optional<std::filesystem::path> prefs_path(const shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "updates.json";
}

base::json prefs(const shell::AppHandle& app) {
  std::lock_guard lk(g_prefs_mu);
  return read_prefs(app);
}

void set_pref(const shell::AppHandle& app, const std::string& key, const base::json& value) {
  std::lock_guard lk(g_prefs_mu);
  base::json obj = read_prefs(app);
  // Text such as [1] parses but is no object and cannot take a string key, so it is replaced.
  if (!obj.is_object()) obj = base::json::object();
  obj[key] = value;
  const auto path = prefs_path(app);
  if (!path) return;
  (void)base::ensure_private_dir(path->parent_path());
  (void)base::write_atomic(*path, obj.dump());
}

// On unless the file holds a boolean false: a missing key or a value of another type counts as on.
bool auto_install(const base::json& p) {
  if (!p.is_object()) return true;
  const auto it = p.find("automatisch");
  return it == p.end() || !it->is_boolean() || it->get<bool>();
}

bool menu_event(const shell::AppHandle& app, std::string_view id) {
  if (id == "update-automatisch") {
    const auto p = prefs(app);
    // A missing setting counts as on, so the first click turns it off; a stored false becomes
    // true.
    bool next = false;
    if (p.is_object()) {
      if (const auto it = p.find("automatisch"); it != p.end() && it->is_boolean()) next = !it->get<bool>();
    }
    set_auto_install(app, next);
    return true;
  }
  if (id == "update-installieren") {
    update_ui::open_popover_soon(app);
    return true;
  }
  return false;
}

void set_auto_install(const shell::AppHandle& app, bool on) {
  set_pref(app, "automatisch", on);
  shell::AppHandle h = app;
  (void)app.run_on_main_thread([h] { update_ui::refresh(h); });
  (void)app.run_on_main_thread([h] {
    if (auto m = entries::mac_menu(h)) (void)h.set_menu(std::move(*m));
  });
}

// Gives a version only in the Ready stage, even if the state already names one earlier.
std::optional<std::string> ready_version() {
  std::lock_guard lk(ST.mu);
  if (ST.st.stage == UpdateStage::Ready) return ST.st.version;
  return std::nullopt;
}

View view(const shell::AppHandle& app) {
  View v;
  // One lock over all the copies keeps stage, version and progress from the same moment.
  std::lock_guard lk(ST.mu);
  const BundleLocation loc = location();
  v.stage = ST.st.stage;
  v.version = ST.st.version;
  v.notes = ST.st.notes;
  v.progress = ST.st.progress;
  v.failed = ST.st.failed;
  v.current = app.config().version;
  if (is_recording()) v.recording_note = std::string(RECORDING_NOTE);
  if (loc == BundleLocation::NotUpdatable) v.location_note = std::string(LOCATION_NOTE);
  v.needs_admin = loc == BundleLocation::NotWritable;
  v.auto_install = auto_install(prefs(app));
  return v;
}

void refresh_ui(const shell::AppHandle& app) {
  shell::AppHandle h = app;
  (void)app.run_on_main_thread([h] { update_ui::refresh(h); });
}

void info(const shell::AppHandle& app, const std::string& title, const std::string& message, int kind) {
  shell::MessageDialog d;
  d.title = title;
  d.message = message;
  d.kind = kind == 1 ? shell::DialogKind::Warning : shell::DialogKind::Info;
  (void)app.message_dialog(std::move(d), nullptr);
}

}  // namespace tamo_app_lib::updates
