// The tab driver: the Window menu's tab lines follow what window.__tamoTabs answers, and
// the tab items' commands are carried out in the page of window "main".
#include <gtest/gtest.h>

#include "app/entries.hpp"
#include "app/tabs.hpp"
#include "navigation/tabs.hpp"
#include "window_fixture.hpp"

namespace app = tamo_app_lib;
namespace tabs = tamo_app_lib::tabs;
namespace nt = tamo_navigation::tabs;
using apptest::app_url;

namespace {

// key_of splits an accelerator into a key text and a mask of modifier bits. The last part becomes
// the key, with letters in lower case, and the parts before it are joined with OR, so
// "CmdOrCtrl+T" gives "t" with COMMAND.
TEST(TabKeys, KeyOf) {
  using K = std::pair<std::string, std::uint32_t>;
  // CmdOrCtrl, Super and Cmd all end up as COMMAND, while a plain Ctrl is CONTROL. The two must
  // stay apart, or Ctrl+Shift+Tab would turn into a Command shortcut.
  EXPECT_EQ(tabs::key_of("CmdOrCtrl+T"), (K{"t", tabs::COMMAND}));
  EXPECT_EQ(tabs::key_of("Ctrl+Shift+Tab"), (K{"\t", tabs::CONTROL | tabs::SHIFT}));
  // An arrow has no printable letter, so its key text is a character of its own, three bytes long
  // in this source. Right and left differ in the last byte alone, which makes them easy to swap by
  // mistake.
  EXPECT_EQ(tabs::key_of("CmdOrCtrl+Alt+ArrowRight"), (K{"\xEF\x9C\x83", tabs::COMMAND | tabs::OPTION}));
  EXPECT_EQ(tabs::key_of("CmdOrCtrl+Alt+ArrowLeft"), (K{"\xEF\x9C\x82", tabs::COMMAND | tabs::OPTION}));
  EXPECT_EQ(tabs::key_of("CmdOrCtrl+Shift+]"), (K{"]", tabs::COMMAND | tabs::SHIFT}));
  EXPECT_EQ(tabs::key_of("Super+9"), (K{"9", tabs::COMMAND}));
  EXPECT_EQ(tabs::key_of("Cmd+Alt+Ctrl+Shift+X"),
            (K{"x", tabs::COMMAND | tabs::OPTION | tabs::CONTROL | tabs::SHIFT}));
  // The shell's spelling of the arrows gives the same key as the line's.
  EXPECT_EQ(tabs::key_of(tabs::shell_accelerator("CmdOrCtrl+Alt+ArrowRight")), tabs::key_of("CmdOrCtrl+Alt+Right"));
}

// Both languages are walked because nt::lines builds the list anew for each. A line whose
// accelerator the shell cannot parse would fail here, with the accelerator printed in the message.
TEST(TabKeys, EveryLineHasAnAcceleratorTheShellAccepts) {
  for (bool german : {true, false}) {
    for (const auto& line : nt::lines(german, std::nullopt)) {
      const auto* item = std::get_if<nt::Item>(&line);
      // A line is either an item or something else, such as a separator, which has no accelerator
      // to check.
      if (!item) continue;
      EXPECT_TRUE(shell::menu::parse_accelerator(tabs::shell_accelerator(item->accelerator))) << item->accelerator;
    }
  }
  // shell_accelerator shortens ArrowLeft to Left and leaves a text without arrows as it is,
  // modifiers included.
  EXPECT_EQ(tabs::shell_accelerator("CmdOrCtrl+Alt+ArrowLeft"), "CmdOrCtrl+Alt+Left");
  EXPECT_EQ(tabs::shell_accelerator("Ctrl+Shift+Tab"), "Ctrl+Shift+Tab");
}

// The handle is a default-constructed one, so append_to has to do its work on the passed submenu
// without a running application.
TEST(TabMenu, AppendToAddsASeparatorAndTheLines) {
  // The submenu starts with one entry. After the call, child 0 is still Minimize, child 1 is the
  // new separator and the tab lines start at child 2.
  shell::MenuItem window = shell::menu::submenu("Fenster", {shell::menu::standard(shell::StandardItem::Minimize)});
  ASSERT_TRUE(tabs::append_to(shell::AppHandle{}, window, true));
  const auto lines = nt::lines(true, std::nullopt);
  // This has to be an ASSERT: the loop below reads children[i + 2] and would run past the end if
  // lines were missing.
  ASSERT_EQ(window.children.size(), 2 + lines.size());
  EXPECT_EQ(window.children[1].kind, shell::MenuItem::Kind::Separator);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& got = window.children[i + 2];
    if (const auto* item = std::get_if<nt::Item>(&lines[i])) {
      EXPECT_EQ(got.id, item->id);
      EXPECT_EQ(got.text, item->label);
      EXPECT_TRUE(got.enabled);
    } else {
      EXPECT_EQ(got.kind, shell::MenuItem::Kind::Separator);
    }
  }
  // validate takes a whole menu, so the submenu is put into one, after its children have been
  // compared.
  shell::Menu m;
  m.items.push_back(window);
  EXPECT_TRUE(shell::menu::validate(m));
}

// Fixture for the driver with a running application on the fake backend. tabs::STATE belongs to
// the process and not to the application, so whatever one test leaves there would reach the next
// one.
class Tabs : public apptest::MainWindowApp {
 protected:
  void SetUp() override {
    {
      // The reset comes before the base SetUp because a menu takes its labels from this state when
      // it is built. Done later, the installed menu could still carry titles from the previous
      // test. The inner block gives the lock back before the application starts.
      std::lock_guard lk(tabs::STATE.mu);
      tabs::STATE.state.reset();
    }
    MainWindowApp::SetUp();
    be().set_url("main", app_url("/notizen"));
    be().set_focus("main", true);  // in front; the gained focus asks for the state once
  }
  // The two placeholder texts keep a missing menu and a missing item apart in a failure message.
  // The text is copied out before the local menu that owns the item goes away.
  std::string label(const std::string& id) {
    const auto m = be().menu();
    if (!m) return "<no menu>";
    const auto* item = shell::menu::find(*m, id);
    return item ? item->text : "<none>";
  }
  // An id that is not in the menu records a failure and counts as not hidden, so it cannot slip
  // into the list that hidden_ids returns.
  bool hidden(const std::string& id) {
    const auto m = be().menu();
    const auto* item = m ? shell::menu::find(*m, id) : nullptr;
    EXPECT_TRUE(item) << id;
    return item && item->hidden;
  }
  // The ids come out in the order of nt::lines, not sorted. Expected lists must follow it: the
  // four duplicate lines first, then tab-1 to tab-8, then tab-letzter.
  std::vector<std::string> hidden_ids() {
    std::vector<std::string> out;
    for (const auto& line : nt::lines(true, std::nullopt)) {
      const auto* item = std::get_if<nt::Item>(&line);
      if (item && hidden(item->id)) out.push_back(item->id);
    }
    return out;
  }
  // Windows are created on the main thread, and the lambda hands back a bool so that the check
  // itself happens on the test thread. A failed ASSERT leaves this helper but does not stop the
  // calling test.
  void add_window(const std::string& label) {
    ASSERT_TRUE(apptest::on_main(handle, [h = handle, label] {
      shell::WindowOptions o;
      o.label = label;
      o.content = shell::WindowContent::app("index.html");
      return h.create_window(std::move(o)).has_value();
    }));
  }
  // Refreshes, waits for the state script and answers it.
  void refresh_with(std::expected<base::json, shell::Error> answer) {
    // The count before the refresh is also the index of the script that the refresh adds. Taking
    // it afterwards could miss a script that was evaluated at once.
    const auto n = be().scripts("main").size();
    tabs::refresh(handle);
    ASSERT_TRUE(be().wait_for_scripts("main", n + 1));
    const auto s = be().scripts("main").at(n);
    // Makes sure the answer goes to the state script. If another script had come in between, index
    // n would belong to that one and the answer would be misread.
    ASSERT_EQ(s.script, std::string(nt::STATE_SCRIPT));
    ASSERT_TRUE(s.wants_result);
    ASSERT_TRUE(be().answer_script("main", n, std::move(answer)));
    apptest::on_main(handle, [] {});  // the posted apply has run
  }
  // The page hands its state back as text, so the object is dumped and wrapped again as a JSON
  // string. page_state(2, 0, {"A", "B"}) is a string whose content is an object with n 2, a 0 and
  // t ["A","B"].
  static base::json page_state(std::size_t n, std::size_t active, std::vector<std::string> titles) {
    return base::json(base::dump(base::json{{"n", n}, {"a", active}, {"t", titles}}));
  }
};

// No answer has been given yet, so each line shows its general name from the German line list.
TEST_F(Tabs, TheInstalledMenuCarriesTheTabLines) {
  for (int n = 1; n <= 8; ++n) EXPECT_EQ(label("tab-" + std::to_string(n)), "Tab " + std::to_string(n));
  EXPECT_EQ(label("tab-letzter"), "Letzter Tab");
  EXPECT_EQ(label("tab-neu"), "Neuer Tab");
  // The literal is cut in two because a hex escape takes in all hex digits that follow: without
  // the cut, the c of "chster" would become part of the escape.
  EXPECT_EQ(label("tab-naechster-ctrl"), "N\xC3\xA4" "chster Tab");
}

TEST_F(Tabs, LinesFollowThePagesAnswers) {
  refresh_with(page_state(3, 1, {"Inbox", "  Notizen\tvom\nMontag ", "Kalender"}));
  // The state keeps the title exactly as the page sent it. White space is tidied when the label is
  // made: ends trimmed, tab and line break turned into spaces, giving "Notizen vom Montag".
  EXPECT_EQ(tabs::state(), (nt::TabState{{"Inbox", "  Notizen\tvom\nMontag ", "Kalender"}, 3, 1}));
  EXPECT_EQ(label("tab-1"), "Inbox");
  EXPECT_EQ(label("tab-2"), "Notizen vom Montag");
  EXPECT_EQ(label("tab-3"), "Kalender");
  EXPECT_EQ(label("tab-4"), "Tab 4");
  EXPECT_EQ(label("tab-letzter"), "Letzter Tab");

  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("T" + std::to_string(i));
  // With three tabs the last one has a line of its own and tab-letzter keeps its plain name. With
  // twelve, tabs 9 to 12 have no numbered line, so tab-letzter adds the title of the twelfth.
  refresh_with(page_state(12, 0, twelve));
  EXPECT_EQ(label("tab-8"), "T8");
  EXPECT_EQ(label("tab-letzter"), "Letzter Tab \xE2\x80\x93 T12");

  // A page without a tab object answers null: the state is gone, the labels go back.
  refresh_with(base::json(nullptr));
  EXPECT_FALSE(tabs::state());
  EXPECT_EQ(label("tab-1"), "Tab 1");
  EXPECT_EQ(label("tab-letzter"), "Letzter Tab");
}

TEST_F(Tabs, LinesWithoutATabAreHiddenAndTheirShortcutsStillWork) {
  refresh_with(page_state(2, 0, {"A", "B"}));
  // These four lines stay hidden in each state tried below, whatever the number of tabs.
  const std::vector<std::string> duplicates = {"tab-naechster-klammer", "tab-vorheriger-klammer",
                                               "tab-naechster-ctrl", "tab-vorheriger-ctrl"};
  std::vector<std::string> want = duplicates;
  for (int n = 3; n <= 8; ++n) want.push_back("tab-" + std::to_string(n));
  EXPECT_EQ(hidden_ids(), want);
  EXPECT_EQ(label("tab-letzter"), "Letzter Tab");

  // The shortcut of a hidden line reaches the page, which is asked only for tabs it has.
  const auto n = be().scripts("main").size();
  be().activate_menu("tab-5");
  ASSERT_TRUE(be().wait_for_scripts("main", n + 1));
  // The last state knows two tabs, yet Show 5 is sent as it is. The driver does not compare the
  // number with the state, which may be out of date by then.
  EXPECT_EQ(be().scripts("main").at(n).script, nt::script({nt::CommandKind::Show, 5}));

  std::vector<std::string> twelve(12, "T");
  refresh_with(page_state(12, 0, twelve));
  EXPECT_EQ(hidden_ids(), duplicates);

  // Zero tabs is not the same as no tab object: zero hides the numbered lines and tab-letzter,
  // while null further down brings them back.
  refresh_with(page_state(0, 0, {}));
  want = duplicates;
  for (int n = 1; n <= 8; ++n) want.push_back("tab-" + std::to_string(n));
  want.push_back("tab-letzter");
  EXPECT_EQ(hidden_ids(), want);

  // Without a tab object the numbered lines come back.
  refresh_with(base::json(nullptr));
  EXPECT_EQ(hidden_ids(), duplicates);
}

TEST_F(Tabs, OpeningAMenuShowsTheLastStateAndReadsItAgain) {
  {
    // Writing the state directly leaves the menu untouched, which is what separates "known" from
    // "applied" in this test.
    std::lock_guard lk(tabs::STATE.mu);
    tabs::STATE.state = nt::TabState{{"Inbox", "Kalender", "Notizen"}, 3, 0};
  }
  EXPECT_EQ(label("tab-1"), "Tab 1");  // nothing applied the state yet
  const auto n = be().scripts("main").size();
  be().open_menu();
  // Before the menu shows: the last state is applied, and the page is asked for a new one.
  EXPECT_EQ(label("tab-1"), "Inbox");
  EXPECT_TRUE(hidden("tab-4"));
  EXPECT_FALSE(hidden("tab-3"));
  // There is no waiting here on purpose: the request must already have been made when open_menu
  // returns.
  ASSERT_EQ(be().scripts("main").size(), n + 1);
  EXPECT_EQ(be().scripts("main").at(n).script, std::string(nt::STATE_SCRIPT));
  ASSERT_TRUE(be().answer_script("main", n, page_state(1, 0, {"Allein"})));
  // The answer is applied by a task posted to the main thread. Running an empty task there
  // afterwards makes sure it is done before the labels are read.
  apptest::on_main(handle, [] {});
  EXPECT_EQ(label("tab-1"), "Allein");
  EXPECT_TRUE(hidden("tab-2"));
}

TEST_F(Tabs, AnUnusableAnswerClearsTheStateAndAFailedEvaluationKeepsIt) {
  refresh_with(page_state(2, 0, {"A", "B"}));
  refresh_with(base::json::parse(R"({"n":2})"));  // an object, not the script's text: still read
  EXPECT_TRUE(tabs::state());
  // A failed evaluation says nothing about the tabs, so the earlier state stays. Text that is not
  // JSON, in the next step, is an answer and clears it.
  refresh_with(std::unexpected(shell::Error("evaluation failed")));
  EXPECT_TRUE(tabs::state());
  refresh_with(base::json("not json"));
  EXPECT_FALSE(tabs::state());
}

TEST_F(Tabs, ANewMenuKeepsTheLastState) {
  refresh_with(page_state(1, 0, {"Nur einer"}));
  // mac_menu builds a second menu from scratch, so the title can only come from the stored state.
  const auto m = apptest::on_main(handle, [h = handle] { return app::entries::mac_menu(h); });
  ASSERT_TRUE(m);
  EXPECT_EQ(shell::menu::find(*m, "tab-1")->text, "Nur einer");
}

TEST_F(Tabs, CommandsInFrontAreCarriedOutInThePage) {
  const auto n = be().scripts("main").size();
  be().activate_menu("tab-naechster");
  ASSERT_TRUE(be().wait_for_scripts("main", n + 2));  // the command, then the state 400 ms later
  const auto s = be().scripts("main");
  EXPECT_EQ(s.at(n).script, nt::script({nt::CommandKind::Next, 0}));
  EXPECT_FALSE(s.at(n).wants_result);
  EXPECT_EQ(s.at(n + 1).script, std::string(nt::STATE_SCRIPT));

  // Scripts come in pairs here, a command and then a state request: n and n + 1 for the first
  // item, n + 2 and n + 3 for this one. The last tab is asked for as Show 9, one above the
  // numbered lines.
  be().activate_menu("tab-letzter");
  ASSERT_TRUE(be().wait_for_scripts("main", n + 4));
  EXPECT_EQ(be().scripts("main").at(n + 2).script, nt::script({nt::CommandKind::Show, 9}));
}

TEST_F(Tabs, CommandsWithMainBehindDoNothing) {
  apptest::on_main(handle, [h = handle] { (void)h.get_window("main")->hide(); });
  const auto n = be().scripts("main").size();
  be().activate_menu("tab-neu");
  be().activate_menu("tab-3");
  apptest::on_main(handle, [] {});
  EXPECT_EQ(be().scripts("main").size(), n);
  // The return value says that the id belongs to the tab driver, not that anything was done. It
  // stays true with window "main" hidden.
  EXPECT_TRUE(apptest::on_main(handle, [h = handle] { return tabs::menu_event(h, "tab-vorheriger"); }));
}

TEST_F(Tabs, CloseAsksThePageFirst) {
  const auto n = be().scripts("main").size();
  be().activate_menu("tab-schliessen");
  // Closing takes a question and an answer. True means that the page closed a tab, false that the
  // window should go. The script indices are n for the first question, n + 1 for the state request
  // and n + 2 for the second question.
  ASSERT_TRUE(be().wait_for_scripts("main", n + 1));
  EXPECT_EQ(be().scripts("main").at(n).script, std::string(tabs::CLOSE_SCRIPT));
  ASSERT_TRUE(be().answer_script("main", n, base::json(true)));
  // The page closed a tab: its state is read again, the window stays.
  ASSERT_TRUE(be().wait_for_scripts("main", n + 2));
  EXPECT_EQ(be().scripts("main").at(n + 1).script, std::string(nt::STATE_SCRIPT));
  EXPECT_TRUE(main().visible);

  be().activate_menu("tab-schliessen");
  ASSERT_TRUE(be().wait_for_scripts("main", n + 3));
  ASSERT_TRUE(be().answer_script("main", n + 2, base::json(false)));
  // No tab to close: the window closes (and window "main" only hides).
  ASSERT_TRUE(apptest::eventually([&] { return !main().visible; }));
  EXPECT_FALSE(main().destroyed);
}

TEST_F(Tabs, CloseWindowClosesTheWindowInFront) {
  be().activate_menu("fenster-schliessen");
  ASSERT_TRUE(apptest::eventually([&] { return !main().visible; }));
  EXPECT_TRUE(apptest::on_main(handle, [h = handle] { return tabs::menu_event(h, "fenster-schliessen"); }));
}

TEST_F(Tabs, AnotherWindowWithTheFocusIsTheOneInFront) {
  add_window("popup");
  add_window("popup2");
  // The focus goes to the window created last, so code that took the first window, or the first
  // popup, would close the wrong one and fail below.
  be().set_focus("popup2", true);
  const auto n = be().scripts("main").size();
  // Tab commands leave the page alone; closing closes the focused window, not main
  // (the first window) nor the other popup.
  be().activate_menu("tab-naechster");
  be().activate_menu("tab-schliessen");
  apptest::on_main(handle, [] {});
  EXPECT_EQ(be().scripts("main").size(), n);
  EXPECT_EQ(be().window_labels(), (std::vector<std::string>{"main", "popup"}));
  EXPECT_TRUE(main().visible);

  be().set_focus("popup", true);
  be().activate_menu("fenster-schliessen");
  apptest::on_main(handle, [] {});
  EXPECT_EQ(be().window_labels(), std::vector<std::string>{"main"});
  EXPECT_TRUE(main().visible);

  // No window has the focus: nothing is closed.
  be().set_focus("main", false);
  be().activate_menu("fenster-schliessen");
  be().activate_menu("tab-schliessen");
  apptest::on_main(handle, [] {});
  EXPECT_TRUE(main().visible);
  EXPECT_EQ(be().scripts("main").size(), n);
}

TEST_F(Tabs, OnlyTabIdsAreTaken) {
  const bool taken = apptest::on_main(handle, [h = handle] {
    return !tabs::menu_event(h, "neue-aufnahme") && !tabs::menu_event(h, "tab-9") &&
           !tabs::menu_event(h, "Tab-1") && !tabs::menu_event(h, "tab-letzter ") && tabs::menu_event(h, "tab-1");
  });
  EXPECT_TRUE(taken);
}

}  // namespace
