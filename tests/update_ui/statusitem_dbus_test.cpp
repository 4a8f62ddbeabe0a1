// The GTK backend's status item as a StatusNotifierItem: a watcher mocked with
// python3-dbusmock on a private bus sees it register; its properties, its exported menu
// (com.canonical.dbusmenu) and a click through the menu's Event reach the application;
// icon and title follow each update; removing it takes it off the bus. An item whose
// library met the watcher before it had its bus connection is made again; the images'
// folder is private wherever $XDG_RUNTIME_DIR is not, and goes with the last item.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "delayed_bus.hpp"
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

// The object path the item registered with the mocked watcher, if it did.
std::string registered_path(support::DbusMock& bus) {
  std::string registered;
  auto calls = bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  if (!calls) return registered;
  GVariant* list = g_variant_get_child_value(*calls, 0);
  for (gsize k = 0; k < g_variant_n_children(list); ++k) {
    GVariant* c = g_variant_get_child_value(list, k);
    const char* method = nullptr;
    GVariant* args = nullptr;
    g_variant_get(c, "(t&s@av)", nullptr, &method, &args);
    if (std::string(method) == "RegisterStatusNotifierItem" && g_variant_n_children(args) > 0) {
      GVariant* a = g_variant_get_child_value(args, 0);
      GVariant* v = g_variant_get_variant(a);
      registered = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      g_variant_unref(a);
    }
    g_variant_unref(args);
    g_variant_unref(c);
  }
  g_variant_unref(list);
  g_variant_unref(*calls);
  return registered;
}

// A private session bus with a StatusNotifier watcher (and its host) mocked on it, made
// this process's session bus. One for the whole program: GIO keeps its session connection
// for the process's life, and ends the process when that bus goes away under it.
class WatcherOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e::display_missing()) TAMO_NEED_SERVICE(*why);
    static std::unique_ptr<support::DbusMock> shared;
    if (!shared) {
      auto started = support::DbusMock::start();
      if (!started) TAMO_NEED_SERVICE(started.error());
      auto& bus = **started;
      ASSERT_TRUE(bus.add_mock(kWatcher, "/StatusNotifierWatcher", kWatcher));
      for (const auto& [method, sig] :
           {std::pair{"RegisterStatusNotifierItem", "s"}, {"RegisterStatusNotifierHost", "s"}}) {
        ASSERT_TRUE(bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddMethod",
                             g_variant_new("(sssss)", kWatcher, method, sig, "", "")));
      }
      ASSERT_TRUE(bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddProperty",
                           g_variant_new("(ssv)", kWatcher, "IsStatusNotifierHostRegistered", g_variant_new_boolean(TRUE))));
      ASSERT_TRUE(bus.call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "AddProperty",
                           g_variant_new("(ssv)", kWatcher, "ProtocolVersion", g_variant_new_int32(0))));
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
      shared = std::move(*started);
    }
    mock_ = shared.get();
    clear_calls();
  }
  void clear_calls() {
    ASSERT_TRUE(bus().call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "ClearCalls", nullptr));
  }
  support::DbusMock& bus() { return *mock_; }
  // Builds an application on the GTK backend and runs `body` once it is ready; the
  // application ends when the body returns.
  void run_app(const std::function<void(shell::AppHandle&)>& body, shell::Builder b = {}) {
    backend = shell::gtk::make_backend();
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
      body(h);
      h.exit(0);
    });
    EXPECT_TRUE(ran);
  }
  std::shared_ptr<shell::gtk::Backend> backend;  // the one of the last run_app

 private:
  support::DbusMock* mock_ = nullptr;
};

TEST_F(WatcherOnBus, RegistersExportsItsMenuAndFollowsUpdates) {
  auto& bus = this->bus();
  e2e::TempHome home;
  std::vector<std::string> clicked;
  shell::Builder b;
  b.on_menu_event([&](shell::AppHandle&, const shell::MenuEvent& ev) { clicked.push_back(ev.id); });
  run_app([&](shell::AppHandle& h) {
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
        registered = registered_path(bus);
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
  }, std::move(b));
}

// Runs `fn` on a thread of its own (D-Bus calls the item must answer) while the main loop
// turns, and waits for it.
void off_main(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  EXPECT_TRUE(e2e::wait_until([&] { return done.load(); }, 60s));
  t.join();
}

// Waits, with the main loop turning, until the item registered with the watcher.
bool wait_registered(support::DbusMock& bus, std::chrono::milliseconds within) {
  std::atomic<bool> seen{false};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!stop && !seen && std::chrono::steady_clock::now() < until) {
      seen = !registered_path(bus).empty();
      if (!seen) std::this_thread::sleep_for(50ms);
    }
  });
  e2e::wait_until([&] { return seen.load(); }, within + 1s);
  stop = true;
  t.join();
  return seen;
}

// The registered item's title and the labels of its menu, as a panel reads them.
struct OnBus {
  std::string title;
  std::vector<std::string> labels;
};
OnBus item_on_bus(support::DbusMock& bus) {
  OnBus seen;
  GDBusConnection* ours = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!ours) return seen;
  const std::string name = g_dbus_connection_get_unique_name(ours);
  off_main([&] {
    const std::string path = registered_path(bus);
    auto r = bus.call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                      g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!r) return;
    GVariant* all = g_variant_get_child_value(*r, 0);
    seen.title = str_prop(all, "Title");
    const std::string menu_path = str_prop(all, "Menu");
    g_variant_unref(all);
    g_variant_unref(*r);
    for (const auto& [id, label] : layout(bus, name, menu_path)) seen.labels.push_back(label);
  });
  g_object_unref(ours);
  return seen;
}

// libayatana-appindicator 0.5.92 builds its watcher proxy from a connection only its own
// bus fetch fills in: when the watcher's appearance is reported first, the item never
// registers. The backend then makes the item again, a few times at most.
TEST_F(WatcherOnBus, AnItemThatMetTheWatcherBeforeItsBusIsMadeAgain) {
  e2e::TempHome home;
  run_app([&](shell::AppHandle& h) {
    // The library's first fetch of the bus comes late; the remade item's does not.
    const int before = delayed_bus::library_fetches();
    delayed_bus::arm(1, 300ms);
    ASSERT_TRUE(h.set_status_item(item("Tamo", 255)));
    EXPECT_TRUE(wait_registered(bus(), 15s));
    // made once more; on a busy machine the remade item can meet the race by itself too,
    // and is made again within the bound
    const int fetches = delayed_bus::library_fetches() - before;
    EXPECT_GE(fetches, 2);
    EXPECT_LE(fetches, 4);
    // with all it had: its title and a menu of its own on the bus
    const auto remade = item_on_bus(bus());
    EXPECT_EQ(remade.title, "Tamo");
    EXPECT_EQ(remade.labels, (std::vector<std::string>{"Tamo öffnen", "Tamo-Symbol in der Menüleiste anzeigen",
                                                       "[separator]", "Tamo beenden"}));
    // and menus set later reach the bus too
    auto next = item("Tamo", 255);
    next.menu.items.insert(next.menu.items.begin(), shell::menu::item("neue-aufnahme", "Neue Aufnahme"));
    ASSERT_TRUE(h.set_status_item(next));
    const auto later = item_on_bus(bus());
    ASSERT_FALSE(later.labels.empty());
    EXPECT_EQ(later.labels.front(), "Neue Aufnahme");
    EXPECT_TRUE(h.remove_status_item("tamo"));

    // Every fetch late: made again three times, then left as it is.
    clear_calls();
    delayed_bus::arm(100, 300ms);
    const int again = delayed_bus::library_fetches();
    ASSERT_TRUE(h.set_status_item(item("Tamo", 255)));
    EXPECT_TRUE(e2e::wait_until([&] { return delayed_bus::library_fetches() - again == 4; }, 20s));
    // Nothing more comes: two more waits of the item's 1.5 s pass without a fifth one.
    e2e::wait_until([] { return false; }, 3500ms);
    EXPECT_EQ(delayed_bus::library_fetches() - again, 4);
    EXPECT_TRUE(registered_path(bus()).empty());
    EXPECT_TRUE(h.has_status_item("tamo"));
    delayed_bus::arm(0, 0ms);
    EXPECT_TRUE(h.remove_status_item("tamo"));
  });
}

// The images' folder is a fresh private one: in $XDG_RUNTIME_DIR only when that is private,
// else in the temporary folder. It goes with the last item and when the application ends.
TEST_F(WatcherOnBus, TheImagesFolderIsPrivateAndGoesWithTheItems) {
  e2e::TempHome home;
  const std::filesystem::path runtime = home.path() + "/shared-run";
  std::filesystem::create_directories(runtime);
  struct Case {
    const char* what;
    mode_t mode;
    bool inside;
  };
  for (const auto& c : {Case{"private", 0700, true}, Case{"world-writable", 01777, false},
                        Case{"group-readable", 0750, false}}) {
    SCOPED_TRACE(c.what);
    ::chmod(runtime.c_str(), c.mode);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::filesystem::path folder;
    run_app([&](shell::AppHandle& h) {
      ASSERT_TRUE(h.set_status_item(item("Tamo", 255)));
      const auto file = backend->status_icon_file("tamo");
      ASSERT_TRUE(file);
      folder = std::filesystem::path(*file).parent_path();
      EXPECT_EQ(folder.parent_path() == runtime, c.inside) << folder;
      if (!c.inside) {
        EXPECT_EQ(folder.parent_path(), std::filesystem::path(g_get_tmp_dir()));
      }
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      ASSERT_EQ(::lstat(file->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // An update writes the new image beside it and removes the old one.
      ASSERT_TRUE(h.set_status_item(item("Tamo", 128)));
      EXPECT_FALSE(std::filesystem::exists(*file));
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
      if (c.mode == 0700) {
        // Removing the last item removes the folder; the next item makes a fresh one,
        // which stays until the application ends.
        ASSERT_TRUE(h.remove_status_item("tamo"));
        EXPECT_FALSE(std::filesystem::exists(folder));
        ASSERT_TRUE(h.set_status_item(item("Tamo", 255)));
        folder = std::filesystem::path(*backend->status_icon_file("tamo")).parent_path();
        EXPECT_TRUE(std::filesystem::exists(folder));
      }
    });
    EXPECT_FALSE(folder.empty());
    EXPECT_FALSE(std::filesystem::exists(folder)) << "left behind at the end: " << folder;
  }
}

// An image that cannot be written for an existing item leaves the image it shows and
// still gives it its new menu and tooltip; only a new item fails without its image.
TEST_F(WatcherOnBus, AnImageThatCannotBeWrittenKeepsTheItemAndTakesItsNewMenu) {
  e2e::TempHome home;
  run_app([&](shell::AppHandle& h) {
    auto broken = item("Tamo – Aufnahme läuft", 255);
    broken.icon.rgba.clear();  // no pixels: the image cannot be written
    EXPECT_FALSE(h.set_status_item(broken));
    EXPECT_FALSE(h.has_status_item("tamo"));

    ASSERT_TRUE(h.set_status_item(item("Tamo", 255)));
    ASSERT_TRUE(wait_registered(bus(), 15s));
    const auto shown = backend->status_icon_file("tamo");
    broken.menu.items.insert(broken.menu.items.begin(), shell::menu::item("neue-aufnahme", "Neue Aufnahme"));
    const auto set = h.set_status_item(broken);
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().message.find("no pixels"), std::string::npos) << set.error().message;
    EXPECT_TRUE(h.has_status_item("tamo"));
    EXPECT_EQ(backend->status_icon_file("tamo"), shown);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(std::filesystem::exists(*shown));

    const auto [title, labels] = item_on_bus(bus());
    EXPECT_EQ(title, "Tamo – Aufnahme läuft");
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.front(), "Neue Aufnahme");
    EXPECT_TRUE(h.remove_status_item("tamo"));
  });
}

}  // namespace
