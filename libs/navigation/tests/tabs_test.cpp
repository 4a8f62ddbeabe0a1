/*
 * Covers the tab menu from the page's report to the script that a chosen entry runs. STATE_SCRIPT
 * yields a JSON text, parse_state turns it into a TabState, and lines builds the 19 menu lines
 * from that, with show_line giving label and visibility of the numbered tab entries. In the other
 * direction, command maps an entry's id to a Command and script renders it as JavaScript. The
 * functions are linked only by their values, so ids, line positions and JSON keys must agree
 * between them.
 */
#include "navigation/tabs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tabs = tamo_navigation::tabs;
using tabs::Command;
using tabs::CommandKind;
using tabs::TabState;

namespace {

// Count and titles are passed separately because a page may report more or fewer titles than tabs.
// The aggregate itself takes the titles first.
TabState state(std::size_t count, std::vector<std::string> titles, std::size_t active = 0) {
  return TabState{std::move(titles), count, active};
}

// Titles count from 1 while the vector counts from 0, so "Titel 12" sits at index 11.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back("Titel " + std::to_string(i));
  return out;
}

const tabs::Item& item_at(const std::vector<tabs::Line>& lines, std::size_t line_number) {
  return std::get<tabs::Item>(lines.at(line_number - 1));
}

TEST(ParseState, Table) {
  const std::string plain = R"({"n":3,"a":1,"t":["A","B","C"]})";
  const TabState abc = state(3, {"A", "B", "C"}, 1);
  // Only "n" is required, and it must be a non-negative integer: 2.0 is refused as a
  // floating-point number and 18446744073709551616 is 2^64, one too large for 64 bits. Larger
  // counts are capped, 5000 to 1000. A bad "a" becomes 0, and a title that is not a string becomes
  // empty so that later ones keep their position. Surplus titles are kept. One layer of JSON
  // string around the object is removed, a second is not.
  const std::vector<std::pair<std::string, std::optional<TabState>>> cases = {
      {plain, abc},
      {"  \n" + plain + "\t ", abc},
      {R"("{\"n\":3,\"a\":1,\"t\":[\"A\",\"B\",\"C\"]}")", abc},  // wrapped in a JSON string
      {R"("\"{\\\"n\\\":3}\"")", std::nullopt},                   // wrapped twice
      {"null", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {R"({"n":-1})", std::nullopt},
      {R"({"n":2.5})", std::nullopt},
      {R"({"n":2.0})", std::nullopt},
      {R"({"n":"3"})", std::nullopt},
      {R"({"n":18446744073709551616})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"("not json")", std::nullopt},
      {R"({"n":0})", state(0, {})},
      {R"({"n":5000})", state(1000, {})},
      {R"({"n":2,"a":"1"})", state(2, {})},
      {R"({"n":2,"a":-1})", state(2, {})},
      {R"({"n":2,"a":1.5})", state(2, {})},
      {R"({"n":3,"t":["x",5,null]})", state(3, {"x", "", ""})},
      {R"({"n":3,"t":"abc"})", state(3, {})},
      {R"({"n":1,"t":["a","b","c"]})", state(1, {"a", "b", "c"})},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tabs::parse_state(in), out) << in;
}

TEST(CleanTitle, Table) {
  // Exactly the greatest length that is left uncut; one more character brings in the ellipsis.
  const std::string forty = std::string(40, 'x');
  // Runs of white space and control characters become one space and the ends are trimmed before
  // the length is measured. A longer title keeps 39 characters plus the ellipsis. With 38 x and "
  // yy" there are 41 characters; the first 39 end in a space, which is dropped, leaving 38 and the
  // ellipsis. Some literals are split before "b" because a hex escape would otherwise swallow it
  // as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Notizen", "Notizen"},
      {"a\tb\nc", "a b c"},
      {"  a   b  ", "a b"},
      {"a\x01\x7F" "b", "a b"},
      {"a\xC2\x85" "b", "a b"},                 // NEL
      {"a\xC2\xA0\xE3\x80\x80" "b", "a b"},     // no-break space, ideographic space
      {"   ", ""},
      {"", ""},
      {forty, forty},
      {forty + "y", std::string(39, 'x') + "\xE2\x80\xA6"},
      {std::string(38, 'x') + " yy", std::string(38, 'x') + "\xE2\x80\xA6"},  // trailing space trimmed
      {std::string(41, 'x') + "   ", std::string(39, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tabs::clean_title(in), out) << in;

  // Counted in characters: 40 umlauts stay, 41 are cut.
  std::string umlauts;
  // Two bytes per character, so the text is 80 bytes long but counts as 40.
  for (int i = 0; i < 40; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(tabs::clean_title(umlauts), umlauts);
  // 39 characters of two bytes each make the 78 bytes kept before the ellipsis.
  EXPECT_EQ(tabs::clean_title(umlauts + "\xC3\xA4"), umlauts.substr(0, 78) + "\xE2\x80\xA6");
}

TEST(Lines, WithoutState) {
  for (bool german : {true, false}) {
    const auto lines = tabs::lines(german, std::nullopt);
    // Eight fixed entries, two separators and nine tab entries.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_TRUE(std::holds_alternative<tabs::Separator>(lines[6]));
    EXPECT_TRUE(std::holds_alternative<tabs::Separator>(lines[9]));
    for (std::size_t n = 1; n <= 19; ++n) {
      if (n == 7 || n == 10) continue;
      EXPECT_EQ(item_at(lines, n).hidden, n >= 3 && n <= 6) << n;
    }
    for (unsigned n = 1; n <= 8; ++n) EXPECT_EQ(item_at(lines, 10 + n).label, "Tab " + std::to_string(n));
    EXPECT_EQ(item_at(lines, 19).label, german ? "Letzter Tab" : "Last Tab");
  }
}

TEST(Lines, FixedPart) {
  // line counts from 1, as item_at expects.
  struct Row {
    std::size_t line;
    const char* id;
    const char* de;
    const char* en;
    const char* accel;
    bool hidden;
  };
  const std::vector<Row> rows = {
      {1, "tab-naechster", "Nächster Tab", "Next Tab", "CmdOrCtrl+Alt+ArrowRight", false},
      {2, "tab-vorheriger", "Vorheriger Tab", "Previous Tab", "CmdOrCtrl+Alt+ArrowLeft", false},
      {3, "tab-naechster-klammer", "Nächster Tab", "Next Tab", "CmdOrCtrl+Shift+]", true},
      {4, "tab-vorheriger-klammer", "Vorheriger Tab", "Previous Tab", "CmdOrCtrl+Shift+[", true},
      {5, "tab-naechster-ctrl", "Nächster Tab", "Next Tab", "Ctrl+Tab", true},
      {6, "tab-vorheriger-ctrl", "Vorheriger Tab", "Previous Tab", "Ctrl+Shift+Tab", true},
      {8, "tab-neu", "Neuer Tab", "New Tab", "CmdOrCtrl+T", false},
      {9, "tab-schliessen", "Tab schließen", "Close Tab", "CmdOrCtrl+W", false},
  };
  const auto de = tabs::lines(true, std::nullopt);
  const auto en = tabs::lines(false, std::nullopt);
  for (const auto& r : rows) {
    // Whole items are compared, which also shows that id, accelerator and visibility do not depend
    // on the language.
    EXPECT_EQ(item_at(de, r.line), (tabs::Item{r.de, r.id, r.accel, r.hidden})) << r.line;
    EXPECT_EQ(item_at(en, r.line), (tabs::Item{r.en, r.id, r.accel, r.hidden})) << r.line;
  }
  for (unsigned n = 1; n <= 9; ++n) {
    const auto& it = item_at(de, 10 + n);
    EXPECT_EQ(it.id, n == 9 ? std::string("tab-letzter") : "tab-" + std::to_string(n));
    EXPECT_EQ(it.accelerator, "CmdOrCtrl+" + std::to_string(n));
  }
}

TEST(Lines, ThreeTabs) {
  // The blanks and the line break around the second title show that labels pass through the same
  // cleaning as clean_title.
  const auto lines = tabs::lines(true, state(3, {"Notizen", "  Meetings\n", "Aufgaben"}));
  EXPECT_EQ(item_at(lines, 11).label, "Notizen");
  EXPECT_EQ(item_at(lines, 12).label, "Meetings");
  EXPECT_EQ(item_at(lines, 13).label, "Aufgaben");
  for (std::size_t n = 11; n <= 13; ++n) EXPECT_FALSE(item_at(lines, n).hidden) << n;
  // Entries 4 to 8 stay in the list and are only hidden, so line positions do not move with the
  // number of tabs.
  for (std::size_t n = 14; n <= 18; ++n) EXPECT_TRUE(item_at(lines, n).hidden) << n;
  EXPECT_EQ(item_at(lines, 19).label, "Letzter Tab");
  // The entry for the last tab is visible as soon as one tab exists, not only from nine upwards.
  EXPECT_FALSE(item_at(lines, 19).hidden);
}

TEST(ShowLine, Table) {
  // n is the tab entry from 1 to 9, where 9 means the last tab, whatever its position.
  struct Case {
    unsigned n;
    std::optional<TabState> st;
    bool german;
    std::string label;
    bool visible;
  };
  // An en dash between two spaces, written as UTF-8 bytes.
  const std::string dash = " \xE2\x80\x93 ";
  // Entry 9 adds a title only above eight tabs, since up to eight the last tab already has an
  // entry of its own. The title must be that of the last tab: with 12 tabs it is index 11, so
  // lists of 8 or 11 titles leave the plain label. Visibility follows the count alone: with no
  // tabs, entry 1 still gets the label "A" but is not shown.
  const std::vector<Case> cases = {
      {1, std::nullopt, true, "Tab 1", true},
      {8, std::nullopt, false, "Tab 8", true},
      {9, std::nullopt, false, "Last Tab", true},
      {2, state(3, {"A"}), true, "Tab 2", true},            // fewer titles than tabs
      {1, state(3, {"   "}), true, "Tab 1", true},          // blank title
      {4, state(3, numbered(3)), true, "Tab 4", false},
      {9, state(12, numbered(12)), false, "Last Tab" + dash + "Titel 12", true},
      {9, state(12, numbered(8)), false, "Last Tab", true},
      {9, state(12, numbered(11)), true, "Letzter Tab", true},
      {9, state(9, numbered(9)), true, "Letzter Tab" + dash + "Titel 9", true},
      {9, state(8, numbered(8)), true, "Letzter Tab", true},  // only above eight tabs
      {9, [] { auto s = numbered(12); s[11] = "\t"; return state(12, s); }(), true, "Letzter Tab", true},
      {9, state(0, {}), true, "Letzter Tab", false},
      {1, state(0, {"A"}), true, "A", false},
  };
  for (const auto& c : cases) {
    // The second value is true for a shown entry, the opposite sense of Item::hidden.
    const auto [label, visible] = tabs::show_line(c.n, c.st, c.german);
    EXPECT_EQ(label, c.label) << c.n;
    EXPECT_EQ(visible, c.visible) << c.n;
  }
}

TEST(Lines, NoTabsHidesEveryTabLine) {
  // A known count of zero is not the same as no state, which leaves these entries visible.
  const auto lines = tabs::lines(false, state(0, {}));
  for (std::size_t n = 11; n <= 19; ++n) EXPECT_TRUE(item_at(lines, n).hidden) << n;
  EXPECT_FALSE(item_at(lines, 1).hidden);
}

TEST(CommandFromId, Table) {
  // Ids must match exactly, including case and trailing blanks. The last tab travels as number 9
  // but only under the id "tab-letzter", so "tab-9" is refused. The commands without a tab number
  // carry 0.
  const std::vector<std::pair<std::string, std::optional<Command>>> cases = {
      {"tab-naechster", Command{CommandKind::Next, 0}},
      {"tab-naechster-klammer", Command{CommandKind::Next, 0}},
      {"tab-naechster-ctrl", Command{CommandKind::Next, 0}},
      {"tab-vorheriger", Command{CommandKind::Previous, 0}},
      {"tab-vorheriger-klammer", Command{CommandKind::Previous, 0}},
      {"tab-vorheriger-ctrl", Command{CommandKind::Previous, 0}},
      {"tab-neu", Command{CommandKind::New, 0}},
      {"tab-schliessen", Command{CommandKind::Close, 0}},
      {"tab-1", Command{CommandKind::Show, 1}},
      {"tab-8", Command{CommandKind::Show, 8}},
      {"tab-letzter", Command{CommandKind::Show, 9}},
      {"tab-9", std::nullopt},
      {"tab-0", std::nullopt},
      {"tab-10", std::nullopt},
      {"Tab-1", std::nullopt},
      {"tab-letzter ", std::nullopt},
      {"fenster-schliessen", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tabs::command(in), out) << in;
  // Every line's id maps to a command.
  for (const auto& line : tabs::lines(true, std::nullopt))
    if (const auto* it = std::get_if<tabs::Item>(&line)) {
      // An entry added to lines without a counterpart in command fails here instead of doing
      // nothing when chosen.
      EXPECT_TRUE(tabs::command(it->id)) << it->id;
    }
}

TEST(Script, Table) {
  // The wrapper passes the page's tab object in as t, returns quietly when the page has none, and
  // keeps exceptions from reaching the page.
  const std::string head = "(function (t) { if (!t) return; try { ";
  const std::string tail = " } catch (e) {} })(window.__tamoTabs)";
  // A missing count function, or a result that is not a number, gives 0, and then no tab is shown.
  const std::string count = "var c = typeof t.anzahl === 'function' ? Number(t.anzahl()) || 0 : 0; ";
  // Show numbers are brought into 1 to 9: 0 becomes 1 and 42 becomes 9. For 1 to 8 the tab must
  // exist, hence the comparison with c. Number 9 means the last tab, so any count above 0 is
  // enough and zeige(9) is called even with three tabs.
  const std::vector<std::pair<Command, std::string>> cases = {
      {{CommandKind::Next, 0}, "if (typeof t.naechster === 'function') t.naechster();"},
      {{CommandKind::Previous, 0}, "if (typeof t.vorheriger === 'function') t.vorheriger();"},
      {{CommandKind::New, 0}, "if (typeof t.neu === 'function') t.neu();"},
      {{CommandKind::Close, 0}, "if (typeof t.schliessen === 'function') t.schliessen();"},
      {{CommandKind::Show, 4}, count + "if (4 <= c && typeof t.zeige === 'function') t.zeige(4);"},
      {{CommandKind::Show, 1}, count + "if (1 <= c && typeof t.zeige === 'function') t.zeige(1);"},
      {{CommandKind::Show, 0}, count + "if (1 <= c && typeof t.zeige === 'function') t.zeige(1);"},
      {{CommandKind::Show, 9}, count + "if (c > 0 && typeof t.zeige === 'function') t.zeige(9);"},
      {{CommandKind::Show, 42}, count + "if (c > 0 && typeof t.zeige === 'function') t.zeige(9);"},
  };
  for (const auto& [cmd, body] : cases) EXPECT_EQ(tabs::script(cmd), head + body + tail) << body;
}

TEST(StateScript, ExactText) {
  // The keys n, a and t are the ones parse_state reads, so a rename must happen on both sides. A
  // page without the tab object, or one that throws, yields null, for which parse_state reports no
  // state. An entry without a title still produces an empty string, which keeps titles and
  // positions aligned.
  EXPECT_EQ(tabs::STATE_SCRIPT,
            "(function (t) { try { if (!t || typeof t.anzahl !== 'function') return null; var l = "
            "typeof t.titel === 'function' ? (t.titel() || []) : []; return JSON.stringify({ n: "
            "Number(t.anzahl()) || 0, a: typeof t.aktiv === 'function' ? (Number(t.aktiv()) || 0) "
            ": 0, t: Array.prototype.map.call(l, function (x) { return String((x && x.titel) || "
            "''); }) }); } catch (e) { return null; } })(window.__tamoTabs)");
}

}  // namespace
