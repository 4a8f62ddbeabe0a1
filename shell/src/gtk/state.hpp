// Private parts of the GTK backend: the backend's state and the record behind each
// native window. Everything here is used on the main thread only, except the posting
// queue (post_mu).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk.hpp"
#include "shell/private_folder.hpp"

namespace shell::gtk {

// Runs `f`, swallowing anything it throws: used at every edge where GLib or WebKit
// calls into this backend.
template <class F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

struct Posted;
struct DialogRecord;

struct ViewRecord {
  Backend::State* st = nullptr;
  WebViewSink* sink = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // Cleared when the window is destroyed; callbacks that call into the core hold a copy
  // and stop touching the record once it reads false.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  bool bridge = false;          // the relay's message handler is registered
  bool load_failed = false;     // the current load failed: no Finished for it
  int in_policy = 0;            // inside a policy decision: navigations are deferred
  bool minimized = false;
  bool fullscreen = false;
  bool maximized = false;
  int last_width = -1;
  int last_height = -1;
  // The header bar and its capsule (windows made with one).
  GtkWidget* header = nullptr;
  GtkWidget* capsule = nullptr;        // the box holding ring and button
  GtkWidget* capsule_button = nullptr;
  GtkWidget* capsule_label = nullptr;
  GtkWidget* capsule_image = nullptr;
  GtkWidget* ring = nullptr;
  double ring_value = 0;
  GtkWidget* popover = nullptr;        // shown while non-null
  GtkWidget* popover_default = nullptr;
};

struct StatusRecord;

// Shared: a record that can outlive the backend (a download still running) holds it
// weakly and drops what it reports once the backend has gone.
struct Backend::State : std::enable_shared_from_this<Backend::State> {
  Options options;
  AppSink* sink = nullptr;
  bool inited = false;
  std::thread::id main_thread;  // the thread that initialised GTK
  GMainLoop* loop = nullptr;
  bool quit_early = false;
  WebKitWebContext* context = nullptr;

  std::mutex post_mu;
  bool closed = false;
  std::set<Posted*> pending;

  std::optional<Menu> menu;
  std::vector<ViewRecord*> views;         // live windows, creation order
  std::vector<GtkWidget*> hidden_by_app;  // windows hide_application() hid
  std::vector<DialogRecord*> dialogs;     // open message dialogs
  GtkWidget* alert = nullptr;             // the running modal alert
  std::vector<std::pair<std::string, std::string>> tls_allowed;  // host, PEM file
  std::vector<StatusRecord*> status_items;
  // The status images' private folder, made on first use and removed with the last item.
  std::optional<private_folder::Folder> icon_folder;
  unsigned icon_serial = 0;  // a new file name per image: panels cache icons by name
  bool app_active = false;

  ViewRecord* find(std::string_view label) const {
    for (auto* v : views)
      if (v->label == label) return v;
    return nullptr;
  }
  ViewRecord* find(WebKitWebView* view) const {
    for (auto* v : views)
      if (v->view == view) return v;
    return nullptr;
  }
  GtkWindow* dialog_parent() const;
};

// menu.cpp
void install_menubar(ViewRecord& v, const std::optional<Menu>& menu);
// Brings the window's menu bar, built from `installed`, up to date with `menu` without
// rebuilding it (an open menu stays open); false when the two differ in their items,
// ids or accelerators and the bar must be built anew.
bool update_menubar(ViewRecord& v, const Menu& installed, const Menu& menu);
bool activate_item(ViewRecord& v, std::string_view id, std::optional<StandardItem> standard);
bool item_shown(ViewRecord& v, std::string_view id);

// desktop.cpp
void build_header_bar(ViewRecord& v, const std::string& title);
std::expected<void, Error> set_capsule(ViewRecord& v, const Capsule& c);
std::expected<void, Error> show_popover(ViewRecord& v, const Popover& p);
void close_popover(ViewRecord& v);
// A window got or lost the focus: the application becomes active when the first of its
// windows gets it.
void focus_noted(Backend::State& st, bool in);

// status_item.cpp
void destroy_status_items(Backend::State& st);

// window.cpp
std::expected<std::unique_ptr<NativeWindow>, Error> make_window(Backend::State& st, const NativeWindowOptions& o,
                                                                WebViewSink& sink);
void close_window_request(ViewRecord& v);

}  // namespace shell::gtk
