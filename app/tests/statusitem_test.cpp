// The status item and the stored choices of the assembled application: "menuleiste.json"
// read leniently, the switch, the watcher following the recording, and the application
// menu's check marks following "updates.json" once the handles are kept.
#include <gtest/gtest.h>

#include "app/entries.hpp"
#include "app/statusitem.hpp"
#include "app/updates/updates.hpp"
#include "base/fs.hpp"
#include "window_fixture.hpp"

namespace app = tamo_app_lib;

namespace {

std::atomic<bool> g_recording{false};

class StatusItem : public apptest::MainWindowApp {
 protected:
  void SetUp() override {
    app::services().is_recording = [] { return g_recording.load(); };
    app::services().preferred_languages = [] { return std::vector<std::string>{"en-GB"}; };
    apptest::MainWindowApp::SetUp();
  }
  std::filesystem::path data() {
    std::filesystem::create_directories(*handle.app_data_dir());
    return *handle.app_data_dir();
  }
  void update() {
    apptest::on_main(handle, [h = handle] { app::statusitem::update(h); });
  }
  const shell::MenuItem* app_item(const std::string& id) {
    menu_ = be().menu();
    return shell::menu::find(*menu_, id);
  }
  void auto_install_choice();
  std::optional<shell::Menu> menu_;
  apptest::ServicesGuard guard_;
};

TEST_F(StatusItem, FollowsTheStoredChoiceTheSwitchAndTheRecording) {
  // Shown at start: no file.
  ASSERT_TRUE(apptest::eventually([&] { return be().status_item("tamo").has_value(); }));
  auto item = *be().status_item("tamo");
  EXPECT_EQ(item.tooltip, "Tamo");
  EXPECT_FALSE(item.title);
  EXPECT_TRUE(item.menu_on_left_click);
  EXPECT_EQ(item.menu.items.front().text, "Open Tamo");
  EXPECT_EQ(item.menu.items.back().text, "Quit Tamo");

  // Lenient reading: every unreadable or odd choice shows the item.
  const auto file = data() / "menuleiste.json";
  for (const std::string text : {"", "not json", "[false]", R"({"anzeigen":"no"})", R"({"andere":false})"}) {
    ASSERT_TRUE(base::write_atomic(file, text));
    update();
    EXPECT_TRUE(be().status_item("tamo").has_value()) << text;
  }
  ASSERT_TRUE(base::write_atomic(file, R"({"anzeigen":false})"));
  update();
  EXPECT_FALSE(be().status_item("tamo").has_value());
  EXPECT_FALSE(app::statusitem::shown());

  // The switch: stores the opposite, creates the item and rebuilds the menu's check mark.
  be().activate_menu("tamo-symbol-anzeigen");
  ASSERT_TRUE(apptest::eventually([&] { return be().status_item("tamo").has_value(); }));
  EXPECT_EQ(base::read_file(file), R"({"anzeigen":true})");
  ASSERT_TRUE(apptest::eventually([&] { return app_item("tamo-symbol-anzeigen")->checked; }));
  // From the status menu too.
  be().activate_menu("tamo-symbol-anzeigen");
  ASSERT_TRUE(apptest::eventually([&] { return !be().status_item("tamo").has_value(); }));
  EXPECT_EQ(base::read_file(file), R"({"anzeigen":false})");
  ASSERT_TRUE(apptest::eventually([&] { return !app_item("tamo-symbol-anzeigen")->checked; }));
  be().activate_menu("tamo-symbol-anzeigen");
  ASSERT_TRUE(apptest::eventually([&] { return be().status_item("tamo").has_value(); }));

  // A recording: the watcher redraws within about a second.
  const auto outline = be().status_item("tamo")->icon.rgba;
  g_recording = true;
  ASSERT_TRUE(apptest::eventually([&] { return be().status_item("tamo")->tooltip == "Tamo – Aufnahme läuft"; }, std::chrono::seconds(5)));
  EXPECT_NE(be().status_item("tamo")->icon.rgba, outline);
  g_recording = false;
  ASSERT_TRUE(apptest::eventually([&] { return be().status_item("tamo")->tooltip == "Tamo"; }, std::chrono::seconds(5)));
  EXPECT_EQ(be().status_item("tamo")->icon.rgba, outline);

  // An image that cannot be written for the item shown is no failed creation: the item
  // keeps the image it shows and takes its new menu and tooltip, nothing is printed, and
  // the pair counts as shown, so the watcher does not ask again every second.
  be().fail_status_icon(true);
  const auto sets = be().status_item_sets();
  ::testing::internal::CaptureStderr();
  g_recording = true;
  const bool took = apptest::eventually(
      [&] { return be().status_item("tamo")->tooltip == "Tamo – Aufnahme läuft"; }, std::chrono::seconds(5));
  update();  // and once more, as the watcher would
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(took);
  EXPECT_EQ(be().status_item("tamo")->icon.rgba, outline);
  EXPECT_EQ(app::statusitem::shown(), (app::statusitem::Shown{true, false}));
  EXPECT_EQ(err, "");
  EXPECT_EQ(be().status_item_sets(), sets + 2);
  g_recording = false;
  ASSERT_TRUE(apptest::eventually([&] { return be().status_item("tamo")->tooltip == "Tamo"; }, std::chrono::seconds(5)));
  be().fail_status_icon(false);

  // "Open Tamo" brings the window forward.
  be().close_button("main");
  be().activate_menu("tamo-status-oeffnen");
  ASSERT_TRUE(apptest::eventually([&] { return main().visible; }));

  // About: the shell's dialog with the menu's label, the product and its version.
  be().activate_standard(shell::StandardItem::About);
  ASSERT_EQ(be().abouts().size(), 1u);
  EXPECT_EQ(be().abouts()[0].title, "About Tamo");
  EXPECT_EQ(be().abouts()[0].version, "2.5.2");

  // The handles are kept once per process: the stored auto-install choice, in the same
  // application.
  auto_install_choice();
}

void StatusItem::auto_install_choice() {
  const auto prefs = data() / "updates.json";
  auto rebuilt = [&] {
    return apptest::on_main(handle, [h = handle] { return *app::entries::mac_menu(h); });
  };
  auto checked = [](const shell::Menu& m) { return shell::menu::find(m, "update-automatisch")->checked; };
  EXPECT_TRUE(checked(rebuilt()));
  ASSERT_TRUE(base::write_atomic(prefs, R"({"automatisch":"false"})"));
  EXPECT_TRUE(checked(rebuilt()));  // a text, not the bool
  // The menu item flips it: a fresh installation's file holds one compact key.
  std::filesystem::remove(prefs);
  be().activate_menu("update-automatisch");
  ASSERT_TRUE(apptest::eventually([&] { return base::read_file(prefs) == R"({"automatisch":false})"; }));
  ASSERT_TRUE(apptest::eventually([&] { return !checked(*be().menu()); }));
  // The announcement's key joins it in order, other keys survive.
  app::updates::set_pref(handle, "benachrichtigt", "2.6.0");
  EXPECT_EQ(base::read_file(prefs), R"({"automatisch":false,"benachrichtigt":"2.6.0"})");
  be().activate_menu("update-automatisch");
  ASSERT_TRUE(apptest::eventually([&] { return base::read_file(prefs) == R"({"automatisch":true,"benachrichtigt":"2.6.0"})"; }));
  // A file holding an array: read as the defaults, replaced by an object on the next store.
  ASSERT_TRUE(base::write_atomic(prefs, "[1]"));
  EXPECT_TRUE(app::updates::auto_install(app::updates::prefs(handle)));
  app::updates::set_pref(handle, "benachrichtigt", "2.6.1");
  EXPECT_EQ(base::read_file(prefs), R"({"benachrichtigt":"2.6.1"})");
  // The status menu shows the same.
  EXPECT_TRUE(shell::menu::find(be().status_item("tamo")->menu, "update-automatisch")->checked);
  // Ids of the update menu: "nach-updates-suchen" is not one of them.
  EXPECT_FALSE(app::updates::menu_event(handle, "nach-updates-suchen"));
}

}  // namespace
