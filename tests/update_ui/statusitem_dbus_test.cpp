// The GTK backend's status item as a StatusNotifierItem: a watcher mocked with
// python3-dbusmock on a private bus sees it register; its properties, its exported menu
// (com.canonical.dbusmenu) and a click through the menu's Event reach the application;
// icon and title follow each update; removing it takes it off the bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "harness.hpp"
#include "shell/gtk.hpp"
#include "shell/headless.hpp"
#include "support/dbus_mock.hpp"
#include "support/need.hpp"

namespace e2e = tamo::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

shell::StatusItem item(const std::string& tooltip, std::uint8_t shade) {
  shell::StatusItem it;
  it.id = "tamo";
  it.icon.width = 58;
  it.icon.height = 36;
  it.icon.rgba.assign(58 * 36 * 4, 0);
  for (std::size_t i = 3; i < it.icon.rgba.size(); i += 4) it.icon.rgba[i] = shade;
  it.tooltip = tooltip;
  it.menu.items = {shell::menu::item("tamo-status-oeffnen", "Tamo öffnen"),
                   shell::menu::check("tamo-symbol-anzeigen", "Tamo-Symbol in der Menüleiste anzeigen", true),
                   shell::menu::separator(), shell::menu::standard(shell::StandardItem::Quit, "Tamo beenden")};
  return it;
}

std::string str_prop(GVariant* all, const char* name) {
  GVariant* v = g_variant_lookup_value(all, name, nullptr);
  if (!v) return {};
  std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                      ? g_variant_get_string(v, nullptr)
                      : "";
  g_variant_unref(v);
  return s;
}

// The labels and ids of the menu's top-level items, from GetLayout.
std::vector<std::pair<int, std::string>> layout(support::DbusMock& bus, const std::string& name,
                                                const std::string& path) {
  std::vector<std::pair<int, std::string>> out;
  const char* none[] = {nullptr};
  auto r = bus.call(name, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  if (!r) return out;
  GVariant* root = g_variant_get_child_value(*r, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    std::string label;
    if (GVariant* l = g_variant_lookup_value(props, "label", G_VARIANT_TYPE_STRING)) {
      label = g_variant_get_string(l, nullptr);
      g_variant_unref(l);
    }
    if (GVariant* t = g_variant_lookup_value(props, "type", G_VARIANT_TYPE_STRING)) {
      label = std::string("[") + g_variant_get_string(t, nullptr) + "]";
      g_variant_unref(t);
    }
    out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*r);
  return out;
}

TEST(StatusItemOnDbus, RegistersExportsItsMenuAndFollowsUpdates) {
  if (auto why = e2e::display_missing()) TAMO_NEED_SERVICE(*why);
  auto started = support::DbusMock::start();
  if (!started) TAMO_NEED_SERVICE(started.error());
  auto& bus = **started;
  ASSERT_TRUE(bus.add_mock(kWatcher, "/StatusNotifierWatcher", kWatcher));
  for (const auto& [method, sig] : {std::pair{"RegisterStatusNotifierItem", "s"}, {"RegisterStatusNotifierHost", "s"}}) {
    ASSERT_TRUE(bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddMethod",
                         g_variant_new("(sssss)", kWatcher, method, sig, "", "")));
  }
  ASSERT_TRUE(bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddProperty",
                       g_variant_new("(ssv)", kWatcher, "IsStatusNotifierHostRegistered", g_variant_new_boolean(TRUE))));
  ASSERT_TRUE(bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddProperty",
                       g_variant_new("(ssv)", kWatcher, "ProtocolVersion", g_variant_new_int32(0))));
  e2e::TempHome home;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  auto backend = shell::gtk::make_backend();
  std::vector<std::string> clicked;
  shell::Builder b;
  b.on_menu_event([&](shell::AppHandle&, const shell::MenuEvent& ev) { clicked.push_back(ev.id); });
  shell::Context ctx;
  ctx.config.product_name = "Tamo";
  ctx.config.version = "2.5.2";
  ctx.config.identifier = "example.tamo.sni" + std::to_string(::getpid());
  auto built = shell::build(std::move(b), std::move(ctx), backend);
  ASSERT_TRUE(built) << built.error().message;
  bool ran = false;
  built->run([&](shell::AppHandle& h, const shell::RunEvent& ev) {
    if (!std::holds_alternative<shell::Ready>(ev.kind) || ran) return;
    ran = true;
    ASSERT_TRUE(h.set_status_item(item("Tamo", 255)));
    EXPECT_TRUE(h.has_status_item("tamo"));
    const auto first_icon = backend->status_icon_file("tamo");
    ASSERT_TRUE(first_icon);
    struct stat st {};
    ASSERT_EQ(::stat(std::filesystem::path(*first_icon).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    GDBusConnection* ours = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(ours);
    const std::string name = g_dbus_connection_get_unique_name(ours);
    std::atomic<int> step{0};
    std::string registered, title1, icon1, title2, icon2, menu_path;
    std::vector<std::pair<int, std::string>> items;
    bool gone = false;
    // D-Bus calls from a thread of their own: the main loop serves the item meanwhile.
    std::thread checker([&] {
      for (int i = 0; i < 200 && registered.empty(); ++i) {
        auto calls = bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
        if (calls) {
          GVariant* list = g_variant_get_child_value(*calls, 0);
          for (gsize k = 0; k < g_variant_n_children(list); ++k) {
            GVariant* c = g_variant_get_child_value(list, k);
            const char* method = nullptr;
            GVariant* args = nullptr;
            g_variant_get(c, "(t&s@av)", nullptr, &method, &args);
            if (std::string(method) == "RegisterStatusNotifierItem" && g_variant_n_children(args) > 0) {
              GVariant* a = g_variant_get_child_value(args, 0);
              GVariant* s = g_variant_get_variant(a);
              registered = g_variant_get_string(s, nullptr);
              g_variant_unref(s);
              g_variant_unref(a);
            }
            g_variant_unref(args);
            g_variant_unref(c);
          }
          g_variant_unref(list);
          g_variant_unref(*calls);
        }
        if (registered.empty()) std::this_thread::sleep_for(50ms);
      }
      const std::string path = registered.starts_with("/") ? registered : "/org/ayatana/NotificationItem/tamo";
      auto props = [&]() -> GVariant* {
        auto r = bus.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                          g_variant_new("(s)", "org.kde.StatusNotifierItem"));
        if (!r) return nullptr;
        GVariant* all = g_variant_get_child_value(*r, 0);
        g_variant_unref(*r);
        return all;
      };
      if (GVariant* all = props()) {
        title1 = str_prop(all, "Title");
        icon1 = str_prop(all, "IconName");
        menu_path = str_prop(all, "Menu");
        g_variant_unref(all);
      }
      items = layout(bus, name, menu_path);
      for (const auto& [id, label] : items) {
        if (label == "Tamo öffnen") {
          (void)bus.call(name, menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        }
      }
      step = 1;  // the main thread updates the item
      while (step.load() != 2) std::this_thread::sleep_for(10ms);
      for (int i = 0; i < 100; ++i) {
        if (GVariant* all = props()) {
          title2 = str_prop(all, "Title");
          icon2 = str_prop(all, "IconName");
          g_variant_unref(all);
        }
        if (icon2 != icon1 && !icon2.empty()) break;
        std::this_thread::sleep_for(20ms);
      }
      step = 3;  // the main thread removes it
      while (step.load() != 4) std::this_thread::sleep_for(10ms);
      for (int i = 0; i < 100 && !gone; ++i) {
        GVariant* all = props();
        gone = !all || str_prop(all, "Status") == "Passive";
        if (all) g_variant_unref(all);
        if (!gone) std::this_thread::sleep_for(20ms);
      }
      step = 5;
    });
    ASSERT_TRUE(e2e::wait_until([&] { return step.load() == 1; }, 20s));
    EXPECT_TRUE(e2e::wait_until([&] { return !clicked.empty(); }, 5s));
    ASSERT_TRUE(h.set_status_item(item("Tamo – Aufnahme läuft", 128)));
    EXPECT_NE(backend->status_icon_file("tamo"), first_icon);
    EXPECT_FALSE(std::filesystem::exists(*first_icon));  // the old image goes with its name
    step = 2;
    ASSERT_TRUE(e2e::wait_until([&] { return step.load() == 3; }, 20s));
    ASSERT_TRUE(h.remove_status_item("tamo"));
    EXPECT_FALSE(h.has_status_item("tamo"));
    step = 4;
    ASSERT_TRUE(e2e::wait_until([&] { return step.load() == 5; }, 20s));
    checker.join();
    g_object_unref(ours);

    EXPECT_FALSE(registered.empty());
    EXPECT_EQ(title1, "Tamo");
    EXPECT_FALSE(icon1.empty());
    EXPECT_EQ(title2, "Tamo – Aufnahme läuft");
    EXPECT_NE(icon2, icon1);  // a new name per image
    std::vector<std::string> labels;
    for (const auto& [id, label] : items) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Tamo öffnen", "Tamo-Symbol in der Menüleiste anzeigen",
                                                "[separator]", "Tamo beenden"}));
    EXPECT_EQ(clicked, std::vector<std::string>{"tamo-status-oeffnen"});
    EXPECT_TRUE(gone);
    h.exit(0);
  });
  EXPECT_TRUE(ran);
}

}  // namespace
