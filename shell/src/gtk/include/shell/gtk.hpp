// The desktop backend of the shell: GTK 3 windows with WebKitGTK (4.1) web views.
//
// main() picks it:
//   auto backend = shell::gtk::make_backend();
//   auto app = shell::build(std::move(builder), std::move(context), backend);
//
// All web views share one web context (cookies, caches, the tamo:// asset scheme, the
// languages pages are told);
// every window has its own user-content manager, so a window's bridge never hears
// another window's pages. Pages reach the native side only through the relay in the
// isolated script world bridge::kWorldName; popups are never created.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/backend.hpp"

namespace shell::gtk {

struct Options {
  // The program name GLib reports when nothing set it yet (the windows' class). WebKit's
  // data and caches are not named after it but after the application identifier:
  // <app data>/WebKit and $XDG_CACHE_HOME/<identifier>/WebKit, both private (0700).
  std::string program_name = "tamo";
  // The web content processes (they render the web application and outside embeds) run
  // in WebKit's sandbox, inside bubblewrap from the path WebKit was built with. init()
  // checks that this file is there and can make a sandbox (it runs it once), and fails
  // with a message naming it otherwise (rather than leaving a window blank or ending
  // at the first page), shown in a dialog too when the display opens.
  std::string sandbox_launcher = "/usr/bin/bwrap";
};

class Backend final : public shell::Backend {
 public:
  explicit Backend(Options options = {});
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // ---- shell::Backend
  std::expected<void, Error> init(AppSink& sink, const StartOptions& options) override;
  bool post(std::function<void()> fn) override;
  void run(std::function<void()> on_ready) override;
  void quit() override;
  void close() override;
  std::expected<std::unique_ptr<NativeWindow>, Error> create_window(const NativeWindowOptions& options,
                                                                    WebViewSink& sink) override;
  std::expected<void, Error> set_menu(const Menu& menu) override;
  std::expected<void, Error> show_application() override;
  std::expected<void, Error> hide_application() override;
  void message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) override;
  int run_alert(const Alert& alert) override;
  double label_height(const std::string& text, bool bold, double size, double width) override;
  double button_width(const std::string& text) override;
  std::expected<void, Error> set_status_item(const StatusItem& item) override;
  std::expected<void, Error> remove_status_item(const std::string& id) override;
  bool has_status_item(const std::string& id) override;
  void show_about(const AboutInfo& info) override;

  // ---- test configuration only -----------------------------------------------------
  // Trusts the certificate in the PEM file `pem_path` for `host` (a loopback test
  // server with a self-signed certificate). Every other certificate error still fails
  // the load. May be called before init(); applied to the web context when it exists.
  std::expected<void, Error> allow_tls_certificate(const std::string& host, const std::string& pem_path);

  // Main thread: writes a PNG of the visible part of a window's web view to `path`;
  // `done` is called once on the main thread.
  void snapshot_png(std::string_view label, std::string path, std::function<void(std::expected<void, Error>)> done);

  // Main thread: the WebKitWebView of a window, or null.
  void* native_web_view(std::string_view label) const;
  // Main thread: the GtkWindow of a window, or null.
  void* native_window(std::string_view label) const;

  // Main thread: the open message dialogs and the running alert, newest last, as their
  // primary texts; and answering the newest one with a button index (or dismissing it
  // with none). For tests of the quit guard and the dialog plugin.
  std::vector<std::string> open_dialogs() const;
  bool answer_dialog(std::optional<std::size_t> button);

  // Main thread: activates a menu item of a window's menu bar as the user would, by id
  // (or a standard item by its kind). False when there is no such item.
  bool activate_menu_item(std::string_view label, std::string_view id);
  bool activate_standard_item(std::string_view label, StandardItem item);
  // Main thread: whether the item with that id in a window's menu bar is shown (false
  // when hidden or when there is no such item).
  bool menu_item_shown(std::string_view label, std::string_view id) const;

  // Main thread: the capsule's label when it is shown (none when hidden), whether the
  // popover is open, and a click on the popover's element with that action.
  std::optional<std::string> capsule_label(std::string_view label) const;
  bool popover_open(std::string_view label) const;
  bool click_popover(std::string_view label, std::string_view action);
  // Main thread: the icon file a status item shows now.
  std::optional<std::string> status_icon_file(const std::string& id) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

std::shared_ptr<Backend> make_backend(Options options = {});

}  // namespace shell::gtk
