// The update capsule, its popover and the application menu on the real GTK backend
// under Xvfb: what the shell builds for each stage, the popover's clicks coming back as
// action words, and screenshots of the whole screen for a person to look at.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "app/config.hpp"
#include "app/entries.hpp"
#include "app/handlers.hpp"
#include "app/assets.hpp"
#include "app/run.hpp"
#include "app/services.hpp"
#include "support/need.hpp"
#include "app/update_ui.hpp"
#include "app/updates/updates.hpp"
#include "base/config.hpp"
#include "harness.hpp"
#include "shell/gtk.hpp"
#include "shell/plugins/opener.hpp"

namespace app = tamo_app_lib;
namespace up = tamo_app_lib::updates;
namespace e2e = tamo::e2e;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_recording{false};

void set_state(up::UpdateStage stage, std::optional<double> progress, bool failed, std::string notes = {}) {
  std::lock_guard lk(up::ST.mu);
  up::ST.st.stage = stage;
  up::ST.st.version = "2.6.0";
  up::ST.st.notes = std::move(notes);
  up::ST.st.progress = progress;
  up::ST.st.failed = failed;
}

// The whole screen as a PNG (the root window of the display).
void shoot(const std::string& name) {
  e2e::drain_main_loop();
  e2e::wait_until([] { return false; }, 300ms);  // let the frame clock paint
  const std::filesystem::path dir = TAMO_UPDATE_UI_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  ASSERT_NE(pb, nullptr);
  const std::string png = (dir / (name + ".png")).string();
  EXPECT_TRUE(gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
}

GtkWidget* first_menu_item(GtkWidget* w) {
  if (GTK_IS_MENU_BAR(w)) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* first = items ? GTK_WIDGET(items->data) : nullptr;
    g_list_free(items);
    return first;
  }
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    for (GList* l = kids; l && !found; l = l->next) found = first_menu_item(GTK_WIDGET(l->data));
    g_list_free(kids);
    return found;
  }
  return nullptr;
}

// The popover's push buttons (not the checkbox) of a window: label, the width the layout
// gave it, the natural width GTK gives it where it stands (asked without that width), and
// whether it is the primary one. GTK 3 lists a window's popovers among its internal
// children; the shell keeps only the one it shows.
struct PopoverButton {
  std::string label;
  int width;
  int natural;
  bool primary;
};
std::vector<PopoverButton> popover_buttons(GtkWindow* window) {
  std::vector<GtkWidget*> popovers;
  gtk_container_forall(
      GTK_CONTAINER(window),
      [](GtkWidget* w, gpointer data) {
        if (GTK_IS_POPOVER(w)) static_cast<std::vector<GtkWidget*>*>(data)->push_back(w);
      },
      &popovers);
  std::vector<PopoverButton> out;
  for (GtkWidget* p : popovers) {
    GtkWidget* fixed = gtk_bin_get_child(GTK_BIN(p));
    if (!fixed || !GTK_IS_CONTAINER(fixed)) continue;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(fixed));
    for (GList* l = kids; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!GTK_IS_BUTTON(w) || GTK_IS_TOGGLE_BUTTON(w)) continue;
      int width = 0;
      int height = 0;
      gtk_widget_get_size_request(w, &width, &height);
      gtk_widget_set_size_request(w, -1, -1);
      int minimum = 0;
      int natural = 0;
      gtk_widget_get_preferred_width(w, &minimum, &natural);
      gtk_widget_set_size_request(w, width, height);
      out.push_back({gtk_button_get_label(GTK_BUTTON(w)), width, natural,
                     gtk_style_context_has_class(gtk_widget_get_style_context(w), "suggested-action") != 0});
    }
    g_list_free(kids);
  }
  return out;
}

class UpdateUiOnGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e::display_missing()) TAMO_NEED_SERVICE(*why);
  }
};

TEST_F(UpdateUiOnGtk, CapsulePopoverAndMenuScreens) {
  e2e::TempHome home;
  // No web application to reach: the start page shows its offline state.
  auto e = base::build_endpoints();
  e.app_host = "127.0.0.1:" + std::to_string(e2e::closed_port());
  base::set_endpoints_for_tests(e);
  app::services().is_recording = [] { return g_recording.load(); };

  // An installed tree in the temporary home, so the location is writable.
  const auto bundle = std::filesystem::path(home.path()) / "lib" / "Tamo.app";
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  up::set_executable_for_tests(bundle / "Contents" / "MacOS" / "tamo");

  auto backend = shell::gtk::make_backend();
  shell::Builder b = app::assemble();
  for (auto& p : b.plugins) {
    if (p.name != shell::opener::kPluginName) continue;
    shell::opener::Options o;
    o.launcher = [](const std::string&) -> std::expected<void, shell::Error> { return {}; };
    p = shell::opener::init(std::move(o));
  }
  auto ctx = app::config::context_routine(app::assets::resolver());
  ASSERT_TRUE(ctx);
  ctx->config.identifier = "example.tamo.uitest" + std::to_string(::getpid());
  auto built = shell::build(std::move(b), std::move(*ctx), backend);
  ASSERT_TRUE(built) << built.error().message;
  std::vector<std::string> actions;
  bool ran = false;
  auto result = built->run([&](shell::AppHandle& h, const shell::RunEvent& ev) {
    app::on_run_event(h, ev);
    if (!std::holds_alternative<shell::Ready>(ev.kind) || ran) return;
    ran = true;
    h.on_popover_action([&](const std::string& a, bool) { actions.push_back(a); });
    ASSERT_TRUE(e2e::wait_until([&] { return h.get_window("main").has_value(); }));
    auto* window = GTK_WINDOW(backend->native_window("main"));
    ASSERT_TRUE(window);
    gtk_window_move(window, 40, 20);
    e2e::wait_until([] { return false; }, 1s);

    // The header bar leaves the web view its size.
    GtkAllocation view_size;
    gtk_widget_get_allocation(GTK_WIDGET(backend->native_web_view("main")), &view_size);
    EXPECT_EQ(view_size.width, 1280);
    EXPECT_EQ(view_size.height, 860);
    // No update: no capsule.
    app::update_ui::refresh(h);
    EXPECT_FALSE(backend->capsule_label("main"));

    struct Shot {
      const char* name;
      up::UpdateStage stage;
      std::optional<double> progress;
      bool failed;
      bool recording;
      bool not_updatable;
      const char* capsule;
    };
    const std::vector<Shot> shots = {
        {"popover-available-42", up::UpdateStage::Available, 0.42, false, false, false, "Update verfügbar"},
        {"popover-ready", up::UpdateStage::Ready, 1.0, false, false, false, "Neu starten zum Aktualisieren"},
        {"popover-ready-recording", up::UpdateStage::Ready, 1.0, false, true, false, "Neu starten zum Aktualisieren"},
        {"popover-failed", up::UpdateStage::Ready, 1.0, true, false, false, "Neu starten zum Aktualisieren"},
        {"popover-not-updatable", up::UpdateStage::Available, std::nullopt, false, false, true, "Update verfügbar"},
        {"popover-installing", up::UpdateStage::Installing, 1.0, false, false, false, "Wird installiert …"},
    };
    for (const auto& s : shots) {
      SCOPED_TRACE(s.name);
      set_state(s.stage, s.progress, s.failed, "Fehlerbehebungen und ein schnellerer Start. Die Tabs merken sich ihre Reihenfolge.");
      g_recording = s.recording;
      up::set_executable_for_tests(s.not_updatable ? std::filesystem::path("/work/build/tamo")
                                                   : bundle / "Contents" / "MacOS" / "tamo");
      app::update_ui::refresh(h);
      app::update_ui::show_popover(h);
      EXPECT_EQ(backend->capsule_label("main"), s.capsule);
      EXPECT_TRUE(backend->popover_open("main"));
      // Both buttons fit their labels as GTK lays them out, at least 110 and 80 wide.
      const auto buttons = popover_buttons(window);
      EXPECT_EQ(buttons.size(), 2u);
      for (const auto& button : buttons) {
        SCOPED_TRACE(button.label);
        EXPECT_EQ(button.width, std::max(button.natural, button.primary ? 110 : 80));
      }
      shoot(s.name);
    }
    g_recording = false;
    up::set_executable_for_tests(bundle / "Contents" / "MacOS" / "tamo");

    // Clicks come back as action words: "later" closes, the capsule reopens it.
    EXPECT_TRUE(backend->click_popover("main", "auto"));
    ASSERT_TRUE(e2e::wait_until([&] { return actions.size() == 1; }));
    // The choice is stored and the popover, rebuilt, stays open.
    EXPECT_EQ(up::prefs(h)["automatisch"], false);
    EXPECT_TRUE(backend->popover_open("main"));
    EXPECT_TRUE(backend->click_popover("main", "later"));
    ASSERT_TRUE(e2e::wait_until([&] { return !backend->popover_open("main"); }));
    EXPECT_EQ(actions, (std::vector<std::string>{"auto", "later"}));

    // The Tamo menu, in both languages, with and without a ready update.
    GtkWidget* menubar_item = first_menu_item(GTK_WIDGET(window));
    ASSERT_TRUE(menubar_item);
    for (const bool ready : {false, true}) {
      for (const char* lang : {"de-DE", "en-US"}) {
        set_state(ready ? up::UpdateStage::Ready : up::UpdateStage::Available, 1.0, false);
        app::services().preferred_languages = [lang] { return std::vector<std::string>{lang}; };
        app::update_ui::refresh(h);
        auto menu = app::entries::mac_menu(h);
        ASSERT_TRUE(menu);
        ASSERT_TRUE(h.set_menu(std::move(*menu)));
        EXPECT_EQ(backend->menu_item_shown("main", "update-installieren"), ready);
        menubar_item = first_menu_item(GTK_WIDGET(window));
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(menubar_item));
        ASSERT_TRUE(sub);
        gtk_menu_popup_at_widget(GTK_MENU(sub), menubar_item, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        shoot(std::string("menu-tamo-") + (lang[0] == 'd' ? "de" : "en") + (ready ? "-ready" : ""));
        gtk_menu_popdown(GTK_MENU(sub));
      }
    }
    h.exit(0);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(result.code, 0);
}

}  // namespace
