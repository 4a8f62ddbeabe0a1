// The application menu and the status menu, in both languages, with and without a ready
// update, and the language rule they follow.
#include <gtest/gtest.h>

#include "app/entries.hpp"
#include "app/run.hpp"
#include "app/services.hpp"
#include "app/statusitem.hpp"
#include "app/updates/updates.hpp"
#include "app_test_support.hpp"

namespace app = tamo_app_lib;
using shell::MenuItem;

namespace {

// One line per item: kind, id, label, accelerator, and the marks that are set.
std::string line(const MenuItem& it) {
  // The text form lets a whole menu be compared as a list of strings, so a failure shows the
  // differing entry in readable form.
  std::string s;
  switch (it.kind) {
    case MenuItem::Kind::Separator:
      s = "---";
      break;
    case MenuItem::Kind::Standard:
      s = "std:" + std::string(shell::standard_item_name(it.standard)) + " " + it.text;
      break;
    case MenuItem::Kind::Submenu:
      // A submenu gives only its title here; the caller has to list its children separately.
      s = "sub " + it.text;
      break;
    case MenuItem::Kind::Item:
    case MenuItem::Kind::Check:
      // Plain and check items share this branch. The accelerator comes before the check mark, and
      // an item without an accelerator gets no empty brackets.
      s = it.id + " " + it.text;
      if (it.accelerator) s += " [" + *it.accelerator + "]";
      if (it.kind == MenuItem::Kind::Check) s += it.checked ? " (x)" : " ( )";
      break;
  }
  // These marks go on any kind of item, so a hidden separator reads "--- hidden". Enabled and
  // visible items carry no mark, which keeps the expected lists short.
  if (it.hidden) s += " hidden";
  if (!it.enabled) s += " disabled";
  return s;
}

// Stops after max entries, so that a menu can be compared by its beginning alone. The default of
// 100 is far above the menus compared here, so without an argument a surplus entry shows up as a
// difference.
std::vector<std::string> lines(const std::vector<MenuItem>& items, std::size_t max = 100) {
  std::vector<std::string> out;
  for (const auto& it : items) {
    if (out.size() == max) break;
    out.push_back(line(it));
  }
  return out;
}

// Replaces the service for the whole process; the callers hold a ServicesGuard while they use it.
// The lambda keeps its own copy of the list, so the caller's may go away.
void set_languages(std::vector<std::string> langs) {
  app::services().preferred_languages = [langs] { return langs; };
}

// Stage and version change together under the lock, because the update state is shared. No version
// means NoUpdate with an empty text, which is why the hidden install entry shows two blanks in
// "Update auf  installieren". The tests that call this set it back themselves at their end.
void set_ready(std::optional<std::string> version) {
  std::lock_guard lk(app::updates::ST.mu);
  app::updates::ST.st.stage = version ? app::updates::UpdateStage::Ready : app::updates::UpdateStage::NoUpdate;
  app::updates::ST.st.version = version.value_or("");
}

// One combination of preferred languages and update state, with the menus expected for it from
// left to right. The name goes into the failure trace.
struct Case {
  const char* what;
  std::vector<std::string> languages;
  std::optional<std::string> ready;
  std::vector<std::vector<std::string>> menus;  // title line first, then the items
};

TEST(ApplicationMenu, BothLanguagesWithAndWithoutAReadyUpdate) {
  apptest::ServicesGuard guard;
  const std::vector<std::string> de_edit = {"sub Bearbeiten", "std:undo Widerrufen", "std:redo Wiederholen", "---",
                                            "std:cut Ausschneiden", "std:copy Kopieren", "std:paste Einsetzen",
                                            "std:select-all Alles auswählen"};
  const std::vector<std::string> en_edit = {"sub Edit", "std:undo Undo", "std:redo Redo", "---", "std:cut Cut",
                                            "std:copy Copy", "std:paste Paste", "std:select-all Select All"};
  const std::vector<std::string> de_file = {"sub Ablage", "neue-aufnahme Neue Aufnahme [CmdOrCtrl+Shift+R]",
                                            "meine-aufgaben Meine Aufgaben", "---",
                                            "fenster-schliessen Fenster schließen [CmdOrCtrl+Shift+W]"};
  const std::vector<std::string> en_file = {"sub File", "neue-aufnahme New Recording [CmdOrCtrl+Shift+R]",
                                            "meine-aufgaben My Tasks", "---",
                                            "fenster-schliessen Close Window [CmdOrCtrl+Shift+W]"};
  // The install entry and the separator below it are hidden together; otherwise the menu would
  // open with a stray line. The other entries do not depend on the update state.
  auto de_tamo = [](const std::string& install, bool hidden) {
    const std::string h = hidden ? " hidden" : "";
    return std::vector<std::string>{"sub Tamo",
                                    "update-installieren " + install + h,
                                    "---" + h,
                                    "std:about Über Tamo",
                                    "nach-updates-suchen Nach Updates suchen …",
                                    "update-automatisch Updates automatisch installieren (x)",
                                    "tamo-symbol-anzeigen Tamo-Symbol in der Menüleiste anzeigen (x)",
                                    "---",
                                    "einstellungen Einstellungen … [CmdOrCtrl+,]",
                                    "---",
                                    "std:hide Tamo ausblenden",
                                    "std:hide-others Andere ausblenden",
                                    "std:show-all Alle einblenden",
                                    "---",
                                    "std:quit Tamo beenden"};
  };
  // The same ids in the same order as in German; only the labels differ. The blank before the
  // ellipsis is part of the label: "Install update 2.6.0 …" has one and "Settings…" has none.
  auto en_tamo = [](const std::string& install, bool hidden) {
    const std::string h = hidden ? " hidden" : "";
    return std::vector<std::string>{"sub Tamo",
                                    "update-installieren " + install + h,
                                    "---" + h,
                                    "std:about About Tamo",
                                    "nach-updates-suchen Check for Updates…",
                                    "update-automatisch Install updates automatically (x)",
                                    "tamo-symbol-anzeigen Show Tamo icon in the menu bar (x)",
                                    "---",
                                    "einstellungen Settings… [CmdOrCtrl+,]",
                                    "---",
                                    "std:hide Hide Tamo",
                                    "std:hide-others Hide Others",
                                    "std:show-all Show All",
                                    "---",
                                    "std:quit Quit Tamo"};
  };
  // The first preferred language decides: "de-CH" before "en" gives German, and "en-DE" before
  // "de" gives English in spite of its region. For the Window menu only the fixed beginning is
  // listed.
  const std::vector<Case> cases = {
      // No preferred language at all: German.
      {"none", {}, std::nullopt,
       {de_tamo("Update auf  installieren …", true), de_file, de_edit,
        {"sub Darstellung", "std:fullscreen Vollbildmodus"},
        {"sub Fenster", "std:minimize Im Dock ablegen", "std:zoom Zoomen", "---"}}},
      {"de-CH, ready", {"de-CH", "en"}, "2.6.0",
       {de_tamo("Update auf 2.6.0 installieren …", false), de_file, de_edit,
        {"sub Darstellung", "std:fullscreen Vollbildmodus"},
        {"sub Fenster", "std:minimize Im Dock ablegen", "std:zoom Zoomen", "---"}}},
      {"en-DE", {"en-DE", "de"}, std::nullopt,
       {en_tamo("Install update  …", true), en_file, en_edit, {"sub View", "std:fullscreen Enter Full Screen"},
        {"sub Window", "std:minimize Minimize", "std:zoom Zoom", "---"}}},
      {"en, ready", {"en"}, "2.6.0",
       {en_tamo("Install update 2.6.0 …", false), en_file, en_edit, {"sub View", "std:fullscreen Enter Full Screen"},
        {"sub Window", "std:minimize Minimize", "std:zoom Zoom", "---"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Language and update state have to be set before the menu is built, since its labels and
    // hidden marks are made from them.
    set_languages(c.languages);
    set_ready(c.ready);
    // Built before the update subsystem and the status item hold a handle: both checked.
    auto menu = app::entries::mac_menu(shell::AppHandle{});
    ASSERT_TRUE(menu) << menu.error().message;
    // The loop below indexes both lists, so a different number of menus has to end the test here.
    ASSERT_EQ(menu->items.size(), c.menus.size());
    for (std::size_t i = 0; i < c.menus.size(); ++i) {
      std::vector<std::string> got = {line(menu->items[i])};
      // The title line is not a child, hence the minus one. For the Window menu with its four
      // expected lines, the first three children are compared and the rest are left to the check
      // after the loop.
      for (auto& l : lines(menu->items[i].children, c.menus[i].size() - 1)) got.push_back(l);
      EXPECT_EQ(got, c.menus[i]);
    }
    // The Window menu ends with the tab lines.
    EXPECT_GT(menu->items[4].children.size(), 3u);
    // Ready or not, the shape stays: a rebuild updates the bar in place.
    EXPECT_EQ(menu->items[0].children.size(), 14u);
  }
  // The update state is process-wide, and a version left as ready would show up in menus built by
  // later tests.
  set_ready(std::nullopt);
}

TEST(ApplicationMenu, LanguageRule) {
  apptest::ServicesGuard guard;
  // Only the first entry counts, and its case does not matter. An empty list means German, but a
  // list whose first entry is empty does not; "d" is too short to match.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, true}, {{"de"}, true}, {{"de-DE"}, true}, {{"DE-at"}, true}, {{"de-CH", "en"}, true},
      {{"d"}, false}, {{""}, false}, {{"en-DE", "de"}, false}, {{"fr"}, false}};
  for (const auto& [langs, german] : cases) {
    set_languages(langs);
    // The failure message guards the empty list, because front() must not be called on it.
    EXPECT_EQ(app::entries::preferred_german(), german) << (langs.empty() ? "(none)" : langs.front());
    // The web views are told the same list, German standing in for none.
    EXPECT_EQ(app::entries::native_languages(), langs.empty() ? std::vector<std::string>{"de"} : langs);
    // The builder is assembled anew for each list, so it has to pick up the languages set just
    // before.
    EXPECT_EQ(app::assemble().web_languages, app::entries::native_languages());
  }
}

TEST(StatusMenu, BothLanguagesWithAndWithoutAReadyUpdate) {
  apptest::ServicesGuard guard;
  // Some ids also occur in the application menu, but the labels need not agree: "meine-aufgaben"
  // reads "Aufgaben" here and "Meine Aufgaben" there.
  const std::vector<std::string> de = {"tamo-status-oeffnen Tamo öffnen",
                                       "neue-aufnahme Neue Aufnahme [CmdOrCtrl+Shift+R]",
                                       "---",
                                       "start Start",
                                       "meetings Meetings",
                                       "notizen Notizen",
                                       "meine-aufgaben Aufgaben",
                                       "tamo-einstellungen Tamo-Einstellungen …",
                                       "---",
                                       "nach-updates-suchen Nach Updates suchen …",
                                       "update-automatisch Updates automatisch installieren (x)",
                                       "tamo-symbol-anzeigen Tamo-Symbol in der Menüleiste anzeigen (x)"};
  const std::vector<std::string> en = {"tamo-status-oeffnen Open Tamo",
                                       "neue-aufnahme New Recording [CmdOrCtrl+Shift+R]",
                                       "---",
                                       "start Home",
                                       "meetings Meetings",
                                       "notizen Notes",
                                       "meine-aufgaben Tasks",
                                       "tamo-einstellungen Tamo Settings…",
                                       "---",
                                       "nach-updates-suchen Check for Updates…",
                                       "update-automatisch Install updates automatically (x)",
                                       "tamo-symbol-anzeigen Show Tamo icon in the menu bar (x)"};
  // The language is passed to menu_items() as an argument, so the preferred languages need not be
  // set here.
  for (const bool german : {true, false}) {
    for (const bool ready : {false, true}) {
      SCOPED_TRACE(std::string(german ? "de" : "en") + (ready ? ", ready" : ""));
      set_ready(ready ? std::optional<std::string>("2.6.0") : std::nullopt);
      // A copy, because each round adds its own ending and the base lists serve two rounds each.
      auto want = german ? de : en;
      // Unlike the application menu, which keeps a hidden entry, this menu has the install entry
      // only while an update is ready. It is 15 entries long then and 14 otherwise.
      if (ready) want.push_back(german ? "update-installieren Update auf 2.6.0 installieren …"
                                       : "update-installieren Install update 2.6.0 …");
      want.push_back("---");
      want.push_back(german ? "std:quit Tamo beenden" : "std:quit Quit Tamo");
      // No maximum is given, so an entry too many fails as well as one missing or out of place.
      EXPECT_EQ(lines(app::statusitem::menu_items(shell::AppHandle{}, german)), want);
    }
  }
  // Leaves no ready update behind for the tests that follow.
  set_ready(std::nullopt);
}

}  // namespace
