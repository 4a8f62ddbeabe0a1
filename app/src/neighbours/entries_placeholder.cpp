// Stand-in for the menus module until it lands: the minimum application menu with the
// ids the handlers route, the entry opener with its one pending entry, and no dock menu.
#include <mutex>
#include <optional>
#include <string>

#include "app/handlers.hpp"
#include "app/neighbours/entries.hpp"
#include "app/neighbours/locale.hpp"
#include "app/tabs.hpp"
#include "navigation/entries.hpp"

namespace tamo_app_lib::entries {

namespace {
// Guards g_opener and g_pending together, so that an id arriving while the opener is being set is
// either kept for it or sent to it.
std::mutex g_mu;
std::optional<Opener> g_opener;
// Holds one id: a second entry chosen before the opener is set replaces the first.
std::optional<std::string> g_pending;
}  // namespace

// Looks at the first preferred language alone; an empty list counts as German.
bool preferred_german() {
  const auto langs = locale::preferred_languages();
  if (langs.empty()) return true;
  return tamo_navigation::entries::is_german(langs.front());
}

// The item ids are a contract with the modules that claim them: "update-automatisch" is matched in
// updates, "tamo-symbol-anzeigen" in statusitem and "fenster-schliessen" in tabs, so a rename has
// to be made on both sides.
std::expected<shell::Menu, shell::Error> mac_menu(const shell::AppHandle& app) {
  namespace m = shell::menu;
  using shell::StandardItem;
  // Read once, so all labels of one menu are in the same language.
  const bool de = preferred_german();
  auto t = [de](const char* german, const char* english) { return std::string(de ? german : english); };
  shell::Menu menu;
  menu.items.push_back(m::submenu(
      "Tamo", {m::standard(StandardItem::About),
               m::item(std::string(CHECK_FOR_UPDATES_ID), t("Nach Updates suchen …", "Check for Updates…")),
               m::check("update-automatisch", t("Updates automatisch installieren", "Install Updates Automatically"),
                        true),
               m::check("tamo-symbol-anzeigen", t("Symbol in der Menüleiste", "Show in Menu Bar"), true),
               m::separator(), m::item("einstellungen", t("Einstellungen …", "Settings…"), "CmdOrCtrl+,"),
               m::separator(), m::standard(StandardItem::Services), m::separator(),
               m::standard(StandardItem::Hide), m::standard(StandardItem::HideOthers),
               m::standard(StandardItem::ShowAll), m::separator(), m::standard(StandardItem::Quit)}));
  menu.items.push_back(m::submenu(
      t("Ablage", "File"),
      {m::item("neue-aufnahme", t("Neue Aufnahme", "New Recording"), "CmdOrCtrl+Shift+R"),
       m::item("meine-aufgaben", t("Meine Aufgaben", "My Tasks")), m::separator(),
       m::item("fenster-schliessen", t("Fenster schließen", "Close Window"), "CmdOrCtrl+Shift+W")}));
  menu.items.push_back(m::submenu(
      t("Bearbeiten", "Edit"),
      {m::standard(StandardItem::Undo), m::standard(StandardItem::Redo), m::separator(),
       m::standard(StandardItem::Cut), m::standard(StandardItem::Copy), m::standard(StandardItem::Paste),
       m::standard(StandardItem::SelectAll)}));
  menu.items.push_back(m::submenu(t("Darstellung", "View"), {m::standard(StandardItem::Fullscreen)}));
  auto window_menu =
      m::submenu(t("Fenster", "Window"), {m::standard(StandardItem::Minimize), m::standard(StandardItem::Zoom)});
  // The tab lines go in before the submenu is moved into the menu; if they fail, the whole menu is
  // given up.
  if (auto tab_lines = tabs::append_to(app, window_menu, de); !tab_lines) return std::unexpected(tab_lines.error());
  menu.items.push_back(std::move(window_menu));
  return menu;
}

void open_entry(std::string_view id) {
  // Ids without a path stop here and so cannot push a valid id out of the pending slot.
  if (!tamo_navigation::entries::entry_path(id)) return;
  std::optional<Opener> opener;
  {
    std::lock_guard lk(g_mu);
    if (!g_opener) {
      g_pending = std::string(id);
      return;
    }
    // Copied so that the call below runs without the lock and the opener may itself call back into
    // this module.
    opener = g_opener;
  }
  (*opener)(id);
}

void set_opener(Opener opener) {
  std::optional<std::string> pending;
  {
    std::lock_guard lk(g_mu);
    // The first opener stays for good; a later one is dropped.
    if (!g_opener) g_opener = std::move(opener);
    pending.swap(g_pending);
  }
  // Runs after the lock is released, because open_entry takes g_mu itself and std::mutex cannot be
  // locked twice by one thread.
  if (pending) open_entry(*pending);
}

void install_dock_menu() {}

}  // namespace tamo_app_lib::entries
