// The backend interface: what a platform (GTK + WebKitGTK, or the headless backend of
// the tests) provides to the shell's core, and what the core offers back to it.
//
// The core calls a backend only on the main thread, except Backend::post. A backend
// calls the core's sinks (AppSink, WebViewSink) only on the main thread. Sinks catch
// everything at their edge, so a backend may call them straight from a GLib callback.
#pragma once

#include <expected>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "shell/assets.hpp"
#include "shell/desktop.hpp"
#include "shell/dialog.hpp"
#include "shell/error.hpp"
#include "shell/menu.hpp"
#include "shell/window.hpp"

namespace shell {

// ---- what the core offers a backend ------------------------------------------------

class AppSink {
 public:
  virtual ~AppSink() = default;
  // An item with an id was chosen (application menu).
  virtual void menu_item(std::string_view id) = 0;
  // A standard item the backend does not carry out itself was chosen; Quit comes here.
  virtual void standard_item(StandardItem item) = 0;
  // The user is about to open a menu of the menu bar; it shows after this returns.
  virtual void menu_will_open() = 0;
  // The user or the session asks the application to quit.
  virtual void quit_requested() = 0;
  // The application became the active one (one of its windows got the focus while none
  // had it).
  virtual void became_active() {}
  // A popover element with an action was clicked (checked: a checkbox's new state).
  virtual void popover_action(std::string_view action, bool checked) {
    (void)action;
    (void)checked;
  }
  // The user asks to reopen the running application.
  virtual void reopen(bool has_visible_windows) = 0;
  // A request of the asset scheme (tamo://localhost/...).
  virtual AssetResponse asset(std::string_view url) = 0;
};

class WebViewSink {
 public:
  virtual ~WebViewSink() = default;
  // Navigation policy: runs the window's navigation delegate.
  virtual PolicyDecision navigation_action(const NavigationAction& action) = 0;
  virtual PolicyDecision navigation_response(const NavigationResponse& response) = 0;
  virtual void load_failed(const LoadFailure& failure) = 0;
  virtual void page_load(PageLoadEvent event, const std::string& url) = 0;
  // Requested: may change ev.destination; answers whether the download may go on.
  virtual bool download(DownloadEvent& ev) = 0;
  // window.open and other requests for a new web view (the engine's "create").
  virtual NewWindowResponse new_window(const std::string& url, const WindowFeatures& features) = 0;
  // The window manager's close button: true when the backend may destroy the window.
  // The core has then handed CloseRequested to the window-event handlers.
  virtual bool close_requested() = 0;
  virtual void focus_changed(bool focused) = 0;
  virtual void resized(Size size) = 0;
  virtual void moved(double x, double y) = 0;
  // A message of the bridge's relay (its JSON text, see bridge.hpp). `reply` takes the
  // reply's JSON text; it is called once, on the main thread, possibly later.
  virtual void page_message(std::string_view message, std::function<void(std::string reply)> reply) = 0;
};

// ---- what a backend provides ------------------------------------------------------

// What a backend needs to create a web view.
struct NativeWindowOptions {
  std::string label;
  std::string url;  // the first URL to load
  std::string title;
  std::optional<std::string> user_agent;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  bool center = false;
  bool visible = true;
  bool header_bar = false;
  // Scripts for the top frame's main world, at document start, in order (the page-side
  // API object first). Empty when the global page-side API is off.
  std::vector<std::string> main_world_scripts;
  // The relay: injected into every frame, in the isolated world bridge::kWorldName,
  // posting to the reply-capable message handler bridge::kMessageHandler registered only
  // in that world.
  std::string relay_script;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual std::expected<void, Error> show() = 0;
  virtual std::expected<void, Error> hide() = 0;
  virtual std::expected<void, Error> minimize() = 0;
  virtual std::expected<void, Error> unminimize() = 0;
  virtual std::expected<void, Error> focus() = 0;
  virtual std::expected<void, Error> set_title(const std::string& title) = 0;
  virtual std::expected<std::string, Error> url() = 0;
  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  // Has the keyboard focus: key presses and menu shortcuts go to this window.
  virtual bool is_focused() = 0;
  // Evaluates in the top frame's main world; on_result (may be empty) is called once on
  // the main thread with the JSON form of the result.
  virtual std::expected<void, Error> eval(const std::string& script,
                                          std::function<void(std::expected<base::json, Error>)> on_result) = 0;
  virtual std::expected<void, Error> navigate(const std::string& url) = 0;
  // The title bar's capsule and its popover (windows made with a header bar).
  virtual std::expected<void, Error> set_capsule(const Capsule& capsule) {
    (void)capsule;
    return std::unexpected(Error{"this window has no header bar"});
  }
  // Shows the popover under the capsule, or replaces the content of the one shown.
  virtual std::expected<void, Error> show_popover(const Popover& popover) {
    (void)popover;
    return std::unexpected(Error{"this window has no header bar"});
  }
  virtual void close_popover() {}
  virtual bool popover_shown() { return false; }
  // Destroys the native window; no sink is called afterwards.
  virtual void destroy() = 0;
};

// What the core tells a backend when it starts it.
struct StartOptions {
  // The application identifier: a web engine keeps its data and caches in folders
  // named after it.
  std::string identifier;
  // The languages pages are told (navigator.languages, Accept-Language), most preferred
  // first; empty: the web engine's own choice.
  std::vector<std::string> web_languages;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Creates the event loop on the calling thread, which becomes the main thread.
  virtual std::expected<void, Error> init(AppSink& sink, const StartOptions& options) = 0;
  // Any thread: queues `fn` to run on the main thread. False when the loop cannot take
  // it any more.
  virtual bool post(std::function<void()> fn) = 0;
  // Main thread: runs the loop until quit(). on_ready is called once, inside the loop,
  // when it is ready.
  virtual void run(std::function<void()> on_ready) = 0;
  // Main thread: ends run() after the current closure.
  virtual void quit() = 0;
  // After run() returned: drops everything still queued without running it; post()
  // answers false from now on.
  virtual void close() = 0;

  virtual std::expected<std::unique_ptr<NativeWindow>, Error> create_window(const NativeWindowOptions& options,
                                                                            WebViewSink& sink) = 0;
  virtual std::expected<void, Error> set_menu(const Menu& menu) = 0;
  virtual std::expected<void, Error> show_application() = 0;
  virtual std::expected<void, Error> hide_application() = 0;
  // Shows a message dialog; `done` is called once on the main thread.
  virtual void message_dialog(const MessageDialog& dialog, std::function<void(DialogAnswer)> done) = 0;
  // Runs a modal alert to its end: kAlertFirstButton + index, or kAlertDismissed.
  virtual int run_alert(const Alert& alert) = 0;

  // The fitting height of a wrapping label of `width` points.
  virtual double label_height(const std::string& text, bool bold, double size, double width) {
    // Without a toolkit: lines of about half an em per character.
    const double per_line = width / (size * 0.5);
    const double lines = text.empty() ? 1.0 : std::max(1.0, std::ceil(static_cast<double>(text.size()) / per_line));
    return lines * size * 1.25 + (bold ? 1.0 : 0.0);
  }
  // The natural width of a push button with this label.
  virtual double button_width(const std::string& text) {
    // Without a toolkit: half an em per character of a 13 pt label, plus the bezel.
    return std::ceil(static_cast<double>(text.size()) * 6.5 + 24);
  }
  // Status items: create or update the one with the item's id, remove one, look one up.
  // An update of an existing item whose image cannot be shown keeps the image it shows,
  // takes everything else (menu, tooltip, title) and answers the image's error.
  virtual std::expected<void, Error> set_status_item(const StatusItem& item) {
    (void)item;
    return std::unexpected(Error{"status items are not supported"});
  }
  virtual std::expected<void, Error> remove_status_item(const std::string& id) {
    (void)id;
    return std::unexpected(Error{"status items are not supported"});
  }
  virtual bool has_status_item(const std::string& id) {
    (void)id;
    return false;
  }
  virtual void show_about(const AboutInfo& info) { (void)info; }
};

}  // namespace shell
