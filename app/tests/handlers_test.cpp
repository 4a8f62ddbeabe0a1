// The menu, window and run handlers and the quit guard.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "app/handlers.hpp"
#include "app/nav.hpp"
#include "app/run.hpp"
#include "app_test_support.hpp"
#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace app = tamo_app_lib;
namespace guard = tamo_app_lib::install_quit_guard;
using shell::headless::AppThread;

namespace {

// What the stand-in services saw, in order.
struct Seen {
  // Guards calls, because the services run on the application's threads while the test thread
  // reads the list.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare or walk the list while further calls
  // come in.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return calls;
  }
  // True once at least n calls have been logged since the last clear(), false after ten seconds.
  // The predicate also covers calls logged before the wait began, so an early notify_all() is not
  // lost.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  void clear() {
    std::lock_guard lk(mu);
    calls.clear();
  }
};

// rest is appended straight after the host and must therefore start with a slash.
std::string app_url(std::string_view rest) { return "https://" + base::endpoints().app_host + std::string(rest); }

// Runs the assembled application on its own thread, with services replaced by lambdas that write
// to seen. The lambdas capture this, so the fixture has to outlive the application. The services
// are set before the application starts, since it may call them from then on.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    apptest::reset_last_page_cache();
    auto& s = app::services();
    s.tabs_menu_event = [this](const shell::AppHandle&, std::string_view id) {
      seen.add("tabs " + std::string(id));
      return id == "tab-1" || id == "tab-schliessen";
    };
    s.statusitem_menu_event = [this](const shell::AppHandle&, std::string_view id) {
      seen.add("status " + std::string(id));
      return id == "tamo-status-oeffnen";
    };
    s.updates_menu_event = [this](const shell::AppHandle&, std::string_view id) {
      seen.add("updates " + std::string(id));
      return id == "update-automatisch";
    };
    // The suffix " no-app" is added for an invalid handle, so an exact match on "check
    // manual=true" also proves that a valid handle was passed.
    s.updates_check = [this](shell::AppHandle h, bool manual) {
      seen.add(std::string("check manual=") + (manual ? "true" : "false") + (h.valid() ? "" : " no-app"));
    };
    s.open_entry = [this](std::string_view id) { seen.add("entry " + std::string(id)); };
    s.tabs_refresh = [this](const shell::AppHandle&) { seen.add("tabs-refresh"); };
    s.is_recording = [this] { return recording.load(); };
    // Clears the flag as well as logging, so is_recording answers false from the interruption on.
    s.interrupt_for_quit = [this] {
      seen.add("interrupt");
      recording = false;
    };
    s.install_on_quit = [this] { seen.add("install-on-quit"); };
    // The copy is made under lang_mu, because a test may set the list from its own thread while
    // the application asks for it.
    s.preferred_languages = [this] {
      std::lock_guard lk(lang_mu);
      return languages;
    };
    thread = std::make_unique<AppThread>([] { return app::assemble(); }, apptest::context(apptest::unique_identifier()),
                                         &app::on_run_event);
    ASSERT_TRUE(thread->built()) << thread->built().error().message;
    ASSERT_TRUE(thread->backend().wait_until_running());
    handle = thread->handle();
    data_dir = *handle.app_data_dir();
    // Drops what startup itself has logged, so each test compares against calls it caused.
    seen.clear();
  }
  // Ends the application while the members its services use are still alive.
  void TearDown() override { thread.reset(); }

  shell::headless::Backend& be() { return thread->backend(); }
  // Tells three states apart: nullopt when the file cannot be read, "?" when it does not parse or
  // has no "path", otherwise the stored path. A test that expects no file therefore does not pass
  // on a broken one.
  std::optional<std::string> last_page() {
    auto text = base::read_file(data_dir / "last-page.json");
    if (!text) return std::nullopt;
    auto j = base::parse(*text);
    if (!j || !j->contains("path")) return std::string("?");
    return (*j)["path"].get<std::string>();
  }
  // n is a request_count() taken earlier and must not exceed the present size. A missing window
  // gives an empty list.
  std::vector<std::string> requests_since(std::size_t n) {
    auto w = be().window("main");
    if (!w) return {};
    return {w->requests.begin() + static_cast<std::ptrdiff_t>(n), w->requests.end()};
  }
  std::size_t request_count() { return be().window("main")->requests.size(); }

  apptest::ServicesGuard services_guard;
  Seen seen;
  std::atomic<bool> recording{false};
  std::mutex lang_mu;
  std::vector<std::string> languages;
  std::unique_ptr<AppThread> thread;
  shell::AppHandle handle;
  std::filesystem::path data_dir;
};

}  // namespace

TEST_F(Handlers, MenuEventsGoToTheFirstHandlerThatTakesThem) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  };
  // Each row lists the calls up to and including the one that takes the id. "update-automatisch"
  // is refused by tabs and status and taken by updates, so no "entry" follows. An unknown id such
  // as "unbekannt" still ends at open_entry.
  const std::vector<Case> cases = {
      {"tab-1", {"tabs tab-1"}},
      {"tab-schliessen", {"tabs tab-schliessen"}},
      {"tamo-status-oeffnen", {"tabs tamo-status-oeffnen", "status tamo-status-oeffnen"}},
      {"update-automatisch",
       {"tabs update-automatisch", "status update-automatisch", "updates update-automatisch"}},
      {"notizen", {"tabs notizen", "status notizen", "updates notizen", "entry notizen"}},
      {"unbekannt", {"tabs unbekannt", "status unbekannt", "updates unbekannt", "entry unbekannt"}},
      // Ids are compared exactly.
      {"Nach-updates-suchen",
       {"tabs Nach-updates-suchen", "status Nach-updates-suchen", "updates Nach-updates-suchen",
        "entry Nach-updates-suchen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    seen.clear();
    be().activate_menu(c.id);
    EXPECT_EQ(seen.get(), c.calls);
  }
}

TEST_F(Handlers, CheckForUpdatesStartsOneManualCheckPerActivation) {
  be().activate_menu("nach-updates-suchen");
  ASSERT_TRUE(seen.wait_for_count(4));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"tabs nach-updates-suchen", "status nach-updates-suchen",
                                                  "updates nach-updates-suchen", "check manual=true"}));
  seen.clear();
  be().activate_menu("nach-updates-suchen");
  be().activate_menu("nach-updates-suchen");
  // Two activations with four calls each. Their order may be mixed, so the checks are counted
  // instead of comparing the whole list.
  ASSERT_TRUE(seen.wait_for_count(8));
  auto calls = seen.get();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "check manual=true"), 2);
  // rfind() with position 0 matches only at the start of the string, so this asserts that the id
  // never fell through to open_entry.
  for (const auto& c : calls) EXPECT_EQ(c.rfind("entry", 0), std::string::npos) << c;
}

TEST_F(Handlers, ClosingMainRemembersThePageAndHidesIt) {
  be().set_url("main", app_url("/meetings"));
  const std::size_t n = request_count();
  // False means the close was refused: the window is hidden and lives on, so it can be shown
  // again.
  EXPECT_FALSE(be().close_button("main"));
  auto w = be().window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->destroyed);
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(requests_since(n), std::vector<std::string>{"hide"});
  EXPECT_EQ(last_page(), "/meetings");
}

TEST_F(Handlers, OtherWindowsAreLeftAlone) {
  // Windows are created on the main thread, so the call is handed over there; h is captured as a
  // copy.
  ASSERT_TRUE(apptest::on_main(handle, [h = handle] {
    shell::WindowOptions o;
    o.label = "popup";
    o.content = shell::WindowContent::app("index.html");
    return h.create_window(std::move(o)).has_value();
  }));
  // Gives main a page worth remembering. If the popup's focus or close events were treated like
  // those of main, last-page.json would appear and the check below would fail.
  be().set_url("main", app_url("/meetings"));
  be().set_focus("popup", false);
  EXPECT_TRUE(be().close_button("popup"));
  EXPECT_TRUE(be().window_labels() == std::vector<std::string>{"main"});
  EXPECT_FALSE(last_page());
  EXPECT_TRUE(seen.get().empty());
}

TEST_F(Handlers, FocusLostRemembersFocusGainedRefreshesTheTabs) {
  be().set_url("main", app_url("/notizen"));
  // Focus is gained first, while no file exists, so each direction shows its own effect: gaining
  // refreshes and writes nothing, losing writes and does not refresh again.
  be().set_focus("main", true);
  EXPECT_EQ(seen.get(), std::vector<std::string>{"tabs-refresh"});
  EXPECT_FALSE(last_page());
  be().set_focus("main", false);
  EXPECT_EQ(last_page(), "/notizen");
  EXPECT_EQ(seen.get(), std::vector<std::string>{"tabs-refresh"});
}

TEST_F(Handlers, ReopenShowsAndFocusesMainWithoutUnminimizing) {
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden);
    if (hidden) be().close_button("main");
    const std::size_t n = request_count();
    // The argument is false after main was hidden and true while it is on screen; the requests are
    // the same in both rounds. The exact list also rules out an unminimize request.
    be().reopen(!hidden);
    EXPECT_EQ(requests_since(n), (std::vector<std::string>{"show", "focus"}));
    EXPECT_TRUE(be().window("main")->visible);
    EXPECT_TRUE(be().window("main")->focused);
  }
}

TEST_F(Handlers, AQuitRequestRemembersThePage) {
  be().set_url("main", app_url("/aufgaben"));
  be().request_quit();
  auto r = thread->wait_for_exit_for(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(last_page(), "/aufgaben");
  // Not recording: the update is installed, no alert.
  EXPECT_EQ(seen.get(), std::vector<std::string>{"install-on-quit"});
}

TEST_F(Handlers, TheQuitGuardIsInstalledOnce) {
  EXPECT_TRUE(handle.has_terminate_guard());
  // The setup of the application has already installed the guard, so a second install is refused
  // even on the main thread.
  EXPECT_FALSE(apptest::on_main(handle, [h = handle] { return guard::install(h); }));
  // Off the main thread nothing is installed.
  EXPECT_FALSE(guard::install(handle));
}

TEST_F(Handlers, QuitDuringARecordingCancelledLeavesEverythingRunning) {
  recording = true;
  {
    std::lock_guard lk(lang_mu);
    // The first entry decides: "en-US" gives the English alert although "de-DE" follows.
    languages = {"en-US", "de-DE"};
  }
  // The request stays pending until the alert is answered, so it runs on a second thread while
  // this one reads the alert and answers it.
  std::thread quitter([this] { be().request_quit(); });
  ASSERT_TRUE(be().wait_for_alert());
  auto alert = be().alert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message, "Recording in progress – quit anyway?");
  EXPECT_EQ(alert->buttons, (std::vector<std::string>{"Quit", "Cancel"}));
  EXPECT_EQ(alert->style, shell::AlertStyle::Warning);
  // Answers count up from kAlertFirstButton in the order of the buttons, so + 1 is "Cancel".
  ASSERT_TRUE(be().answer_alert(shell::kAlertFirstButton + 1));
  quitter.join();
  EXPECT_FALSE(thread->wait_for_exit_for(std::chrono::milliseconds(0)));
  EXPECT_TRUE(recording);
  EXPECT_TRUE(seen.get().empty());
  // A round trip through the main thread shows that it still takes work, and lets anything queued
  // earlier run before the exit is checked once more.
  apptest::on_main(handle, [] {});
  EXPECT_FALSE(thread->wait_for_exit_for(std::chrono::milliseconds(0)));
}

TEST_F(Handlers, QuitDuringARecordingConfirmedInterruptsWithoutInstalling) {
  recording = true;
  std::thread quitter([this] { be().request_quit(); });
  ASSERT_TRUE(be().wait_for_alert());
  auto alert = be().alert();
  ASSERT_TRUE(alert);
  // No preferred language: German.
  EXPECT_EQ(alert->message, "Aufnahme läuft – wirklich beenden?");
  ASSERT_TRUE(be().answer_alert(shell::kAlertFirstButton));
  quitter.join();
  auto r = thread->wait_for_exit_for(std::chrono::seconds(10));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  // The interruption has set recording to false by now; even so, no "install-on-quit" may follow
  // it.
  EXPECT_EQ(seen.get(), std::vector<std::string>{"interrupt"});
}

// SIGTERM (the session ending the process) takes the quit's road without the question:
// the page is remembered and a recording is interrupted as a confirmed quit would; without
// one the update is installed as at every quit.
TEST_F(Handlers, SigtermEndsAsAConfirmedQuitWithoutAsking) {
  for (const bool rec : {true, false}) {
    SCOPED_TRACE(rec ? "recording" : "not recording");
    // The first round has ended its application, so the fixture is set up again by hand, which
    // replaces thread, handle and data_dir.
    if (!rec) SetUp();  // a fresh application
    recording = rec;
    seen.clear();
    be().set_url("main", app_url(rec ? "/meetings" : "/notizen"));
    // The signal may be raised only once the application is running: with no handler in place,
    // SIGTERM would end the whole test process.
    ASSERT_TRUE(be().wait_until_running());
    ASSERT_EQ(::raise(SIGTERM), 0);
    auto r = thread->wait_for_exit_for(std::chrono::seconds(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_FALSE(be().alert());
    EXPECT_EQ(seen.get(), std::vector<std::string>{rec ? "interrupt" : "install-on-quit"});
    EXPECT_EQ(last_page(), rec ? "/meetings" : "/notizen");
  }
}

TEST_F(Handlers, ADismissedAlertCancels) {
  recording = true;
  std::thread quitter([this] { be().request_quit(); });
  ASSERT_TRUE(be().wait_for_alert());
  // Closing the alert without choosing a button has to count as "Cancel", so that a recording is
  // never ended by accident.
  ASSERT_TRUE(be().answer_alert(shell::kAlertDismissed));
  quitter.join();
  // The short wait gives a wrongly started exit time to show itself.
  EXPECT_FALSE(thread->wait_for_exit_for(std::chrono::milliseconds(50)));
  EXPECT_TRUE(seen.get().empty());
}

TEST_F(Handlers, OffTheMainThreadARecordingIsNeverQuitAndNoAlertShows) {
  recording = true;
  // Called directly from the test thread, where the alert cannot be put up. Without an answer from
  // the user a recording wins, so the reply is Cancel; with no recording there is nothing to ask
  // and the reply is Now.
  EXPECT_EQ(guard::should_terminate(handle), shell::TerminateReply::Cancel);
  EXPECT_FALSE(be().alert());
  EXPECT_TRUE(seen.get().empty());
  recording = false;
  EXPECT_EQ(guard::should_terminate(handle), shell::TerminateReply::Now);
  EXPECT_EQ(seen.get(), std::vector<std::string>{"install-on-quit"});
}

// ---- the alert ------------------------------------------------------------------------

TEST(QuitAlert, LanguageChoice) {
  struct Case {
    std::vector<std::string> langs;
    bool german;
  };
  // Only the first entry counts, and it is German when it starts with a lower-case "de": "deu"
  // passes, "DE-de" and the too short "d" do not. An empty list means German, while a list holding
  // one empty string does not.
  const std::vector<Case> cases = {
      {{"de-CH"}, true},        {{"de"}, true},          {{"de-Latn-DE"}, true}, {{"en-US", "de-DE"}, false},
      {{}, true},               {{"d"}, false},          {{""}, false},          {{"en"}, false},
      {{"fr-FR", "de"}, false}, {{"DE-de"}, false},      {{"deu"}, true},        {{"es", "en"}, false},
  };
  for (const auto& c : cases) {
    std::string label;
    // The brackets keep an empty list (no label) apart from a list with one empty string ("[]").
    for (const auto& l : c.langs) label += "[" + l + "]";
    EXPECT_EQ(guard::german(c.langs), c.german) << label;
  }
}

TEST(QuitAlert, TextsInBothLanguages) {
  const auto de = guard::quit_alert(true);
  EXPECT_EQ(de.style, shell::AlertStyle::Warning);
  EXPECT_EQ(de.message, "Aufnahme läuft \u2013 wirklich beenden?");
  EXPECT_EQ(de.informative,
            "Die Aufnahme wird sauber abgeschlossen und kann im Tamo fortgesetzt werden. Bereits aufgenommene Teile "
            "werden weiter hochgeladen, sobald der Tamo wieder läuft.");
  // The order is part of the contract: the first button is the one that confirms the quit.
  EXPECT_EQ(de.buttons, (std::vector<std::string>{"Beenden", "Abbrechen"}));
  const auto en = guard::quit_alert(false);
  EXPECT_EQ(en.style, shell::AlertStyle::Warning);
  EXPECT_EQ(en.message, "Recording in progress \u2013 quit anyway?");
  EXPECT_EQ(en.informative,
            "The recording is closed cleanly and can be continued in Tamo. Recorded parts are uploaded once Tamo runs "
            "again.");
  EXPECT_EQ(en.buttons, (std::vector<std::string>{"Quit", "Cancel"}));
  // The dash is an en dash between blanks.
  EXPECT_NE(en.message.find(" \xE2\x80\x93 "), std::string::npos);
}
