// The GTK backend's status items: a StatusNotifierItem with a D-Bus menu, made by
// libayatana-appindicator. Their images are PNG files in a private folder of the process,
// written and removed through the folder's descriptor.
#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/private_folder.hpp"
#include "state.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// How long a new item may take to register with a watcher that is on the bus, and how
// often it is made anew when it does not (see StatusRecord::remakes).
constexpr guint kRegisterWaitMs = 1500;
constexpr int kMaxRemakes = 3;

struct StatusMenuRef {
  Backend::State* st;
  std::string id;
  bool quit = false;
};

}  // namespace

struct StatusRecord {
  Backend::State* st = nullptr;
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  Menu menu_model;  // what `menu` was built from
  std::vector<std::uint8_t> icon_rgba;
  std::string icon_name;  // the image's file name in the folder, without ".png"
  std::string tooltip;
  std::string label;
  // libayatana-appindicator 0.5.92 may meet the watcher before its own fetch of the
  // session bus has finished: it then never registers the item and never tries again.
  // An item that has not said it registered within kRegisterWaitMs while a watcher is on
  // the bus is therefore made anew, at most kMaxRemakes times.
  bool registered = false;
  bool watcher_on_bus = false;
  int remakes = 0;
  guint wait_source = 0;
  guint watch = 0;
};

namespace {

void on_status_item(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<StatusMenuRef*>(data);
  guarded([&] {
    if (!ref->st->sink) return;
    if (ref->quit) {
      ref->st->sink->standard_item(StandardItem::Quit);
    } else {
      ref->st->sink->menu_item(ref->id);
    }
  });
}

GtkWidget* status_menu(Backend::State& st, const Menu& m) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& it : m.items) {
    GtkWidget* w = nullptr;
    switch (it.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_label(it.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
        break;
      case MenuItem::Kind::Item:
      case MenuItem::Kind::Standard:
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_label(it.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, it.enabled);
    if (it.kind != MenuItem::Kind::Separator) {
      auto* ref = new StatusMenuRef{&st, it.id,
                                    it.kind == MenuItem::Kind::Standard && it.standard == StandardItem::Quit};
      g_signal_connect_data(w, "activate", G_CALLBACK(on_status_item), ref,
                            [](gpointer p, GClosure*) { delete static_cast<StatusMenuRef*>(p); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (it.hidden) {
      gtk_widget_set_no_show_all(w, TRUE);
    } else {
      gtk_widget_show(w);
    }
  }
  return menu;
}

// The images' folder, made on first use: a fresh private folder in $XDG_RUNTIME_DIR when
// that is private, else in the temporary folder.
std::expected<int, Error> icon_folder(Backend::State& st) {
  if (st.icon_folder && st.icon_folder->open()) return st.icon_folder->fd();
  const auto parent = private_folder::runtime_dir().value_or(std::filesystem::path(g_get_tmp_dir()));
  auto f = private_folder::make_fresh(parent, "tamo-status-");
  if (!f) return std::unexpected(Error{"the status icon's folder cannot be made: " + f.error().message});
  st.icon_folder = std::move(*f);
  return st.icon_folder->fd();
}

void remove_icon_folder(Backend::State& st) {
  if (!st.icon_folder) return;
  ::rmdir(st.icon_folder->path().c_str());
  st.icon_folder.reset();
}

void remove_icon(Backend::State& st, const std::string& name) {
  if (name.empty() || !st.icon_folder || !st.icon_folder->open()) return;
  ::unlinkat(st.icon_folder->fd(), (name + ".png").c_str(), 0);
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes the image under a new name (panels cache images by name) and answers the name.
// The file appears whole: it is written under a passing name and renamed.
std::expected<std::string, Error> write_icon(Backend::State& st, const StatusItemIcon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
    return std::unexpected(Error{"the status icon has no pixels"});
  }
  auto dir = icon_folder(st);
  if (!dir) return std::unexpected(dir.error());
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                           int(icon.height), int(icon.width) * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  const gboolean encoded = gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", &err, nullptr);
  g_object_unref(pb);
  if (!encoded) {
    std::string why = err ? err->message : "unknown";
    if (err) g_error_free(err);
    return std::unexpected(Error{"the status icon cannot be encoded: " + why});
  }
  const std::string name = "tamo-" + std::to_string(++st.icon_serial);
  const std::string passing = "." + name + ".png.part";
  const int fd = ::openat(*dir, passing.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, png, size);
  const int saved = errno;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  g_free(png);
  if (ok && ::renameat(*dir, passing.c_str(), *dir, (name + ".png").c_str()) == 0) return name;
  const std::string why = std::strerror(ok ? errno : saved);
  ::unlinkat(*dir, passing.c_str(), 0);
  return std::unexpected(Error{"the status icon cannot be written: " + why});
}

StatusRecord* find_status(Backend::State& st, const std::string& id) {
  for (auto* r : st.status_items)
    if (r->id == id) return r;
  return nullptr;
}

void start_register_wait(StatusRecord& r);

void make_indicator(StatusRecord& r);

// Gives the record `menu` (a reference of its own) in place of the one it had.
void replace_menu(StatusRecord& r, GtkWidget* menu) {
  if (r.menu) {
    gtk_widget_destroy(r.menu);
    g_object_unref(r.menu);
  }
  r.menu = menu;
}

void drop_indicator(StatusRecord& r) {
  if (!r.indicator) return;
  g_signal_handlers_disconnect_by_data(r.indicator, &r);
  app_indicator_set_status(r.indicator, APP_INDICATOR_STATUS_PASSIVE);
  // The library keeps references of its own past our last one, and the item stays
  // exported on the bus while they last, in the way of the next item of that id: its
  // disposal runs now. That disposal drops the menu server without forgetting it, and a
  // second one (when the last reference goes) would drop it again: the server is let go
  // first, through the property, which forgets it.
  g_object_set(r.indicator, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(G_OBJECT(r.indicator));
  g_object_unref(r.indicator);
  r.indicator = nullptr;
}

gboolean register_wait_over(gpointer data) {
  auto* r = static_cast<StatusRecord*>(data);
  r->wait_source = 0;
  guarded([&] {
    if (r->registered || !r->watcher_on_bus || r->remakes >= kMaxRemakes) return;
    ++r->remakes;
    drop_indicator(*r);
    // The menu's widgets keep what the dropped item's menu server made of them: the new
    // item gets a menu of its own.
    GtkWidget* menu = status_menu(*r->st, r->menu_model);
    g_object_ref_sink(menu);
    replace_menu(*r, menu);
    make_indicator(*r);
  });
  return G_SOURCE_REMOVE;
}

void start_register_wait(StatusRecord& r) {
  if (r.registered || r.wait_source != 0 || r.remakes >= kMaxRemakes) return;
  r.wait_source = g_timeout_add(kRegisterWaitMs, register_wait_over, &r);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* r = static_cast<StatusRecord*>(data);
  r->registered = connected;
  if (connected && r->wait_source != 0) {
    g_source_remove(r->wait_source);
    r->wait_source = 0;
  }
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* r = static_cast<StatusRecord*>(data);
  r->watcher_on_bus = true;
  guarded([&] { start_register_wait(*r); });
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusRecord*>(data)->watcher_on_bus = false;
}

void make_indicator(StatusRecord& r) {
  // Items live on the StatusNotifier protocol only. Without a host on the bus the
  // library would fall back to an X11 tray icon (GtkStatusIcon), which current panels
  // do not show and whose setup crashed here under AddressSanitizer (a wild read in
  // the library); instead the item waits for a host to appear.
  static const bool no_tray_fallback = [] {
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
    return true;
  }();
  (void)no_tray_fallback;
  r.registered = false;
  r.indicator = app_indicator_new_with_path(r.id.c_str(), r.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            r.st->icon_folder->path().c_str());
  g_signal_connect(r.indicator, "connection-changed", G_CALLBACK(on_connection_changed), &r);
  app_indicator_set_icon_full(r.indicator, r.icon_name.c_str(), r.tooltip.c_str());
  app_indicator_set_title(r.indicator, r.tooltip.c_str());
  app_indicator_set_label(r.indicator, r.label.c_str(), "");
  if (r.menu) app_indicator_set_menu(r.indicator, GTK_MENU(r.menu));
  app_indicator_set_status(r.indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (r.watcher_on_bus) start_register_wait(r);
}

void free_record(Backend::State& st, StatusRecord* r) {
  if (r->wait_source != 0) g_source_remove(r->wait_source);
  if (r->watch != 0) g_bus_unwatch_name(r->watch);
  drop_indicator(*r);
  replace_menu(*r, nullptr);
  remove_icon(st, r->icon_name);
  delete r;
}

}  // namespace

void destroy_status_items(Backend::State& st) {
  for (auto* r : st.status_items) free_record(st, r);
  st.status_items.clear();
  remove_icon_folder(st);
}

std::expected<void, Error> Backend::set_status_item(const StatusItem& item) {
  StatusRecord* r = find_status(*st_, item.id);
  std::optional<Error> icon_error;
  std::string icon_name;
  if (!r || r->icon_rgba != item.icon.rgba) {
    auto name = write_icon(*st_, item.icon);
    // A new item needs its image; an existing one keeps the one it shows and takes the rest.
    if (!name && !r) {
      if (st_->status_items.empty()) remove_icon_folder(*st_);
      return std::unexpected(name.error());
    }
    if (name) {
      icon_name = *name;
    } else {
      icon_error = name.error();
    }
  }
  GtkWidget* menu = status_menu(*st_, item.menu);
  g_object_ref_sink(menu);
  if (!r) {
    r = new StatusRecord;
    r->st = st_.get();
    r->id = item.id;
    r->icon_rgba = item.icon.rgba;
    r->icon_name = icon_name;
    r->tooltip = item.tooltip;
    r->label = item.title.value_or("");
    r->menu = menu;
    r->menu_model = item.menu;
    st_->status_items.push_back(r);
    r->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                on_watcher_vanished, r, nullptr);
    make_indicator(*r);
    if (!r->indicator) {
      std::erase(st_->status_items, r);
      free_record(*st_, r);
      if (st_->status_items.empty()) remove_icon_folder(*st_);
      return std::unexpected(Error{"the status item cannot be made"});
    }
    return {};
  }
  if (!icon_name.empty()) {
    app_indicator_set_icon_full(r->indicator, icon_name.c_str(), item.tooltip.c_str());
    remove_icon(*st_, r->icon_name);
    r->icon_rgba = item.icon.rgba;
    r->icon_name = icon_name;
  }
  r->tooltip = item.tooltip;
  r->label = item.title.value_or("");
  app_indicator_set_title(r->indicator, r->tooltip.c_str());
  app_indicator_set_label(r->indicator, r->label.c_str(), "");
  app_indicator_set_menu(r->indicator, GTK_MENU(menu));
  replace_menu(*r, menu);
  r->menu_model = item.menu;
  if (icon_error) return std::unexpected(*icon_error);
  return {};
}

std::expected<void, Error> Backend::remove_status_item(const std::string& id) {
  StatusRecord* r = find_status(*st_, id);
  if (!r) return std::unexpected(Error{"no status item " + id});
  std::erase(st_->status_items, r);
  free_record(*st_, r);
  // The folder goes with the last item; the next item makes a fresh one.
  if (st_->status_items.empty()) remove_icon_folder(*st_);
  return {};
}

bool Backend::has_status_item(const std::string& id) { return find_status(*st_, id) != nullptr; }

std::optional<std::string> Backend::status_icon_file(const std::string& id) const {
  StatusRecord* r = find_status(*st_, id);
  if (!r || !st_->icon_folder) return std::nullopt;
  return (st_->icon_folder->path() / (r->icon_name + ".png")).string();
}

}  // namespace shell::gtk
