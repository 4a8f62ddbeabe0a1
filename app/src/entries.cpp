/*
 * Builds the application's menu bar in German or English and sends navigation entry ids to an
 * opener that is registered at run time. The language comes from the first preferred language,
 * while the update item, the checkmarks and the tab lines are read from other subsystems as the
 * menu is built. An entry requested before the opener exists is held under the mutex and replayed
 * by set_opener, so requests and registration may arrive in either order.
 */
#include "app/entries.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "app/handlers.hpp"
#include "app/services.hpp"
#include "app/statusitem.hpp"
#include "app/tabs.hpp"
#include "app/updates/updates.hpp"
#include "navigation/entries.hpp"

namespace tamo_app_lib::entries {

namespace {

// The opener, once set, and the entry asked for before it was.
std::mutex g_mu;
// Set at most once: a later set_opener call leaves the first opener in place. Read and written
// only under g_mu.
std::optional<Opener> g_opener;
// Holds one id, not a queue: a second request before the opener is set replaces the first.
std::optional<std::string> g_pending;

// The stored auto-install choice; checked until the update subsystem holds its handle.
bool auto_install_checked() {
  // No application handle, preferences that are not an object, a missing key and a value that is
  // not a boolean all count as checked. Only a stored false clears the mark.
  const auto app = updates::APP();
  if (!app) return true;
  const auto prefs = updates::prefs(*app);
  if (!prefs.is_object()) return true;
  const auto it = prefs.find("automatisch");
  return it == prefs.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

std::vector<std::string> native_languages() {
  // Both a missing service and an empty answer end in "de", so the list has at least one element
  // and preferred_german may call front() on it.
  auto langs = services().preferred_languages ? services().preferred_languages() : std::vector<std::string>{};
  if (langs.empty()) langs.emplace_back("de");
  return langs;
}

bool preferred_german() { return tamo_navigation::entries::is_german(native_languages().front()); }

std::string install_label(bool german, std::string_view version) {
  if (german) return "Update auf " + std::string(version) + " installieren …";
  return "Install update " + std::string(version) + " …";
}

std::expected<shell::Menu, shell::Error> mac_menu(const shell::AppHandle& app) {
  namespace m = shell::menu;
  using shell::StandardItem;
  const bool de = preferred_german();
  auto t = [de](const char* german, const char* english) { return std::string(de ? german : english); };

  // Read once, so the label and the hidden flags agree. With "1.4.0" the English item reads
  // "Install update 1.4.0 …"; with no version the label is built from an empty string, but the
  // item and its separator are hidden.
  const auto ready = updates::ready_version();
  auto install = m::item("update-installieren", install_label(de, ready.value_or("")));
  auto install_sep = m::separator();
  install.hidden = install_sep.hidden = !ready.has_value();

  shell::Menu menu;
  menu.items.push_back(m::submenu(
      "Tamo",
      {std::move(install), std::move(install_sep), m::standard(StandardItem::About, t("Über Tamo", "About Tamo")),
       m::item(std::string(CHECK_FOR_UPDATES_ID), t("Nach Updates suchen …", "Check for Updates…")),
       m::check("update-automatisch", t("Updates automatisch installieren", "Install updates automatically"),
                auto_install_checked()),
       m::check("tamo-symbol-anzeigen",
                t("Tamo-Symbol in der Menüleiste anzeigen", "Show Tamo icon in the menu bar"),
                statusitem::visible()),
       m::separator(), m::item("einstellungen", t("Einstellungen …", "Settings…"), "CmdOrCtrl+,"),
       m::separator(), m::standard(StandardItem::Hide, t("Tamo ausblenden", "Hide Tamo")),
       m::standard(StandardItem::HideOthers, t("Andere ausblenden", "Hide Others")),
       m::standard(StandardItem::ShowAll, t("Alle einblenden", "Show All")), m::separator(),
       m::standard(StandardItem::Quit, t("Tamo beenden", "Quit Tamo"))}));
  menu.items.push_back(m::submenu(
      t("Ablage", "File"),
      {m::item("neue-aufnahme", t("Neue Aufnahme", "New Recording"), "CmdOrCtrl+Shift+R"),
       m::item("meine-aufgaben", t("Meine Aufgaben", "My Tasks")), m::separator(),
       m::item("fenster-schliessen", t("Fenster schließen", "Close Window"), "CmdOrCtrl+Shift+W")}));
  menu.items.push_back(m::submenu(
      t("Bearbeiten", "Edit"),
      {m::standard(StandardItem::Undo, t("Widerrufen", "Undo")),
       m::standard(StandardItem::Redo, t("Wiederholen", "Redo")), m::separator(),
       m::standard(StandardItem::Cut, t("Ausschneiden", "Cut")),
       m::standard(StandardItem::Copy, t("Kopieren", "Copy")),
       m::standard(StandardItem::Paste, t("Einsetzen", "Paste")),
       m::standard(StandardItem::SelectAll, t("Alles auswählen", "Select All"))}));
  menu.items.push_back(m::submenu(t("Darstellung", "View"),
                                  {m::standard(StandardItem::Fullscreen, t("Vollbildmodus", "Enter Full Screen"))}));
  auto window_menu = m::submenu(t("Fenster", "Window"), {m::standard(StandardItem::Minimize, t("Im Dock ablegen", "Minimize")),
                                                         m::standard(StandardItem::Zoom, t("Zoomen", "Zoom"))});
  // The tab lines must go in before window_menu is moved into the menu. An error here gives up the
  // whole menu, not just this submenu.
  if (auto tab_lines = tabs::append_to(app, window_menu, de); !tab_lines) return std::unexpected(tab_lines.error());
  menu.items.push_back(std::move(window_menu));
  if (auto valid = m::validate(menu); !valid) return std::unexpected(valid.error());
  return menu;
}

void open_entry(std::string_view id) {
  // Ids without a path are dropped before the lock, so an unknown id cannot displace a pending
  // entry.
  if (!tamo_navigation::entries::entry_path(id)) return;
  std::optional<Opener> opener;
  {
    std::lock_guard lk(g_mu);
    if (!g_opener) {
      g_pending = std::string(id);
      return;
    }
    // Copied so that the call runs after g_mu is released; std::mutex is not recursive, and an
    // opener that came back into open_entry would otherwise lock it twice.
    opener = g_opener;
  }
  (*opener)(id);
}

void set_opener(Opener opener) {
  std::optional<std::string> pending;
  {
    std::lock_guard lk(g_mu);
    if (!g_opener) g_opener = std::move(opener);
    // Taken in the same locked section that sets the opener: a request either stored its id before
    // this point and is replayed, or comes later and finds the opener.
    pending.swap(g_pending);
  }
  // Runs outside the locked block because open_entry takes g_mu itself.
  if (pending) open_entry(*pending);
}

void install_dock_menu() {}

}  // namespace tamo_app_lib::entries
