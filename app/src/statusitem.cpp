/*
 * Keeps a menu bar item whose image shows whether a recording runs and whether an update is ready,
 * with a menu that is rebuilt whole on each update. init stores the application handle, calls
 * update once and starts a single watcher thread, which wakes each second, compares the pair last
 * shown with the current one and queues update on the main thread when they differ. Handle and
 * last shown pair sit behind separate mutexes. The user's choice to hide the item lives in a JSON
 * file read afresh by visible, so the watcher needs no notice of a change.
 */
#include "app/statusitem.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/entries.hpp"
#include "app/handlers.hpp"
#include "app/nav.hpp"
#include "app/services.hpp"
#include "app/updates/updates.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "shell/runtime.hpp"
#include "shell/error.hpp"

namespace tamo_app_lib::statusitem {

namespace {

constexpr std::uint32_t kWidth = 58;
constexpr std::uint32_t kHeight = 36;

// The watcher thread is never joined and reads these until the process is gone: they are
// made once and never destroyed, so no exit-time destructor runs under it.
struct Kept {
  std::mutex app_mu;
  std::optional<shell::AppHandle> app;
  std::mutex shown_mu;
  // Empty while no item is shown; watcher_should_update then answers false, so the watcher stays
  // idle until update sets a pair again.
  std::optional<Shown> shown;
};
Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}
std::atomic<bool> g_started{false};

// The watcher thread's owner: made when the thread starts, so it goes before the values
// the thread reads when the process ends; it then cuts the thread's wait short and joins it.
struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  bool ending = false;
  std::thread thread;
  ~Watcher() {
    {
      // The flag changes under the lock, so a tick that has just tested it and is about to sleep
      // cannot miss the notification.
      std::lock_guard lk(mu);
      ending = true;
    }
    cv.notify_all();
    // Not joinable when init never started the thread; join would throw then.
    if (thread.joinable()) thread.join();
  }
  // Waits a second; false once the process ends.
  bool tick() {
    std::unique_lock lk(mu);
    // With a predicate, wait_for returns the predicate's value: false after a full second, true
    // once ending is set. Spurious wake-ups do not shorten the wait.
    return !cv.wait_for(lk, std::chrono::seconds(1), [this] { return ending; });
  }
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

// A hook that is not set counts as not recording.
bool is_recording() { return services().is_recording && services().is_recording(); }

// Clamps, then cuts the fraction off: 0.5 gives 127.5 and so 127.
std::uint8_t to_byte(float t) { return static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, 255.0f * t))); }
float clamp01(float t) { return std::min(1.0f, std::max(0.0f, t)); }

// The product mark: a ring (outlined) or a disc (filled) with a bar through its middle,
// black on transparency, anti-aliased.
std::vector<std::uint8_t> mark(bool filled) {
  // All zero is transparent black; below only the alpha byte is written, so the colour stays
  // black.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kWidth) * kHeight * 4, 0);
  const float cx = 29.0f;
  const float cy = 18.0f;
  const float r = 15.0f;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // Adding 0.5 measures from the pixel's centre, which keeps the shape symmetric about (29,
      // 18), the middle of the image.
      const float d = std::hypot(static_cast<float>(x) + 0.5f - cx, static_cast<float>(y) + 0.5f - cy);
      // The disc is opaque up to a distance of 14.5 and fades out at 15.5. The ring has its centre
      // line at 13.75, so its cover begins at 12.5 and ends at 15.
      float cover = filled ? clamp01(r + 0.5f - d) : clamp01(1.25f - std::fabs(d - (r - 1.25f)));
      // The bar: 4 px high, across the inside.
      const float dy = std::fabs(static_cast<float>(y) + 0.5f - cy);
      // Rows 16 to 19 get full cover, as dy is 0.5 or 1.5 there; the next row has 2.5 and gets
      // none. max keeps the ring's own cover where the two overlap.
      if (!filled && d < r - 2.0f) cover = std::max(cover, clamp01(2.5f - dy));
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kWidth + x) * 4];
      p[3] = to_byte(cover);
    }
  }
  return px;
}

void write_choice(bool show) {
  const auto path = prefs_path();
  // Without a data directory the choice is not stored, and visible goes on answering true.
  if (!path) return;
  (void)base::ensure_private_dir(path->parent_path());
  (void)base::write_atomic(*path, base::json{{"anzeigen", show}}.dump());
}

void rebuild_app_menu(const shell::AppHandle& app) {
  if (auto m = entries::mac_menu(app)) (void)app.set_menu(std::move(*m));
}

void watch() {
  shell::set_thread_name("tamo-status");
  while (watcher().tick()) {
    const auto app = APP();
    // The application has ended: nothing will show the item again.
    if (app && app->loop_ended()) return;
    if (!visible()) continue;
    const Shown now{is_recording(), updates::ready_version().has_value()};
    // Until the main thread has run update, shown() keeps the old pair and the next tick may queue
    // update again. That only redraws, since update reads the current state itself.
    if (!watcher_should_update(true, shown(), now)) continue;
    if (!app) continue;
    shell::AppHandle h = *app;
    (void)app->run_on_main_thread([h] { update(h); });
  }
}

}  // namespace

std::optional<shell::AppHandle> APP() {
  std::lock_guard lk(kept().app_mu);
  return kept().app;
}

std::optional<Shown> shown() {
  std::lock_guard lk(kept().shown_mu);
  return kept().shown;
}

bool watcher_should_update(bool is_visible, std::optional<Shown> was, Shown now) {
  // Example: last shown {false, false} and now {true, false} gives true; an empty last pair gives
  // false, so the watcher never brings up an item that update has not shown.
  return is_visible && was && *was != now;
}

std::optional<std::filesystem::path> prefs_path() {
  const auto app = APP();
  if (!app) return std::nullopt;
  auto dir = app->app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "menuleiste.json";
}

bool visible() {
  const auto path = prefs_path();
  // Showing is the default: no path, an unreadable file, broken JSON, a value that is no object
  // and a missing or non-boolean key all give true. Only a stored false hides the item.
  if (!path) return true;
  const auto text = base::read_file(*path);
  if (!text) return true;
  const auto parsed = base::parse(*text);
  if (!parsed || !parsed->is_object()) return true;
  const auto it = parsed->find("anzeigen");
  return it == parsed->end() || !it->is_boolean() || it->get<bool>();
}

shell::StatusItemIcon icon(bool recording, bool update_ready) {
  shell::StatusItemIcon img;
  img.width = kWidth;
  img.height = kHeight;
  img.rgba = mark(recording);
  img.template_image = true;
  if (update_ready && img.width > 0 && img.height > 0) {
    // The update dot is centred at (52.5, 5.5), the upper right corner.
    const float cx = static_cast<float>(img.width) - 5.5f;
    const float cy = 5.5f;
    for (std::uint32_t y = 0; y < img.height; ++y) {
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const float d = std::hypot(static_cast<float>(x) + 0.5f - cx, static_cast<float>(y) + 0.5f - cy);
        std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
        // First cuts a gap around the dot: alpha is capped at 0 up to a distance of 6 and is free
        // again from 7. The dot must be drawn after this, or the cap would erase it.
        if (d < 7.5f) p[3] = std::min(p[3], to_byte(clamp01(d - 6.0f)));
        // The dot is opaque up to 4.5 and gone at 5.5, so a clear rim remains between it and the
        // mark.
        const std::uint8_t a = to_byte(clamp01(5.5f - d));
        if (a > 0) {
          p[0] = p[1] = p[2] = 0;
          p[3] = std::max(p[3], a);
        }
      }
    }
  }
  return img;
}

std::expected<std::vector<shell::MenuItem>, shell::Error> tamo_items(const shell::AppHandle&, bool de) {
  namespace m = shell::menu;
  auto t = [de](const char* german, const char* english) { return std::string(de ? german : english); };
  // The row shows a tick unless the updates module has an application whose preferences say
  // otherwise.
  bool auto_checked = true;
  if (const auto app = updates::APP()) auto_checked = updates::auto_install(updates::prefs(*app));
  return std::vector<shell::MenuItem>{
      m::item("tamo-status-oeffnen", t("Tamo öffnen", "Open Tamo")),
      m::item("neue-aufnahme", t("Neue Aufnahme", "New Recording"), "CmdOrCtrl+Shift+R"),
      m::separator(),
      m::item("start", t("Start", "Home")),
      m::item("meetings", "Meetings"),
      m::item("notizen", t("Notizen", "Notes")),
      m::item("meine-aufgaben", t("Aufgaben", "Tasks")),
      m::item("tamo-einstellungen", t("Tamo-Einstellungen …", "Tamo Settings…")),
      m::separator(),
      m::item(std::string(CHECK_FOR_UPDATES_ID), t("Nach Updates suchen …", "Check for Updates…")),
      m::check("update-automatisch", t("Updates automatisch installieren", "Install updates automatically"),
               auto_checked),
      m::check("tamo-symbol-anzeigen", t("Tamo-Symbol in der Menüleiste anzeigen", "Show Tamo icon in the menu bar"),
               visible()),
  };
}

std::vector<shell::MenuItem> menu_items(const shell::AppHandle& app, bool de) {
  namespace m = shell::menu;
  auto items = tamo_items(app, de);
  if (!items) return {};
  // This row exists only while a version is ready, so the menu must be rebuilt when that changes;
  // the ready half of Shown makes the watcher do so.
  if (const auto v = updates::ready_version()) items->push_back(m::item("update-installieren", entries::install_label(de, *v)));
  items->push_back(m::separator());
  items->push_back(m::standard(shell::StandardItem::Quit, de ? "Tamo beenden" : "Quit Tamo"));
  return std::move(*items);
}

void update(const shell::AppHandle& app) {
  if (!visible()) {
    // The forgotten pair below goes with the removal: with nothing shown, a later change of
    // recording state must not trigger a redraw.
    if (app.has_status_item(std::string(ID))) (void)app.remove_status_item(std::string(ID));
    std::lock_guard lk(kept().shown_mu);
    kept().shown.reset();
    return;
  }
  const bool de = entries::preferred_german();
  // Built here only to catch an error before the item is touched; menu_items builds its own rows
  // and would turn the same error into an empty menu.
  auto rows = tamo_items(app, de);
  if (!rows) {
    std::fprintf(stderr, "[tamo] status item menu: %s\n", rows.error().message.c_str());
    return;
  }
  // Read once, so that icon, tooltip and the remembered pair agree even if a recording starts
  // meanwhile.
  const Shown now{is_recording(), updates::ready_version().has_value()};
  shell::StatusItem item;
  item.id = std::string(ID);
  item.menu.items = menu_items(app, de);
  item.icon = icon(now.recording, now.ready);
  item.tooltip = now.recording ? "Tamo – Aufnahme läuft" : "Tamo";
  item.title = std::nullopt;  // only the image, never text
  item.menu_on_left_click = true;
  // An existing item takes its new menu and tooltip even when its image cannot be set
  // (that error is ignored); only a failed creation is reported and leaves nothing shown.
  const bool existed = app.has_status_item(item.id);
  if (auto set = app.set_status_item(item); !set && !existed) {
    std::fprintf(stderr, "[tamo] status item: %s\n", set.error().message.c_str());
    return;
  }
  std::lock_guard lk(kept().shown_mu);
  // Also reached when an existing item could not be set; remembering the pair keeps the watcher
  // from trying again every second.
  kept().shown = now;
}

void init(const shell::AppHandle& app) {
  {
    std::lock_guard lk(kept().app_mu);
    // The first handle stays; a later init only updates the item.
    if (!kept().app) kept().app = app;
  }
  update(app);
  // exchange lets one caller alone start the thread, even if two call init at the same time.
  if (!g_started.exchange(true)) {
    try {
      watcher().thread = std::thread(watch);
    } catch (const std::exception&) {
      shell::fatal_exit("failed to spawn thread");
    }
  }
}

bool menu_event(const shell::AppHandle& app, std::string_view id) {
  if (id == "tamo-symbol-anzeigen") {
    const bool was = visible();
    const auto kept = APP();
    // The id is still reported as handled, but nothing is stored or redrawn.
    if (!kept) return true;
    // Written before the redraw is queued, because update reads the choice back from the file.
    write_choice(!was);
    shell::AppHandle h = *kept;
    (void)app.run_on_main_thread([h] {
      update(h);
      rebuild_app_menu(h);
    });
    return true;
  }
  if (id == "tamo-status-oeffnen") {
    show_main(app);
    return true;
  }
  // Other rows of tamo_items, such as "meetings", are not handled here and also come back as
  // false.
  return false;
}

}  // namespace tamo_app_lib::statusitem
